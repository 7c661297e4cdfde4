// The application version built into the page. The native build passes the project
// version it was configured with; a page built on its own (tests, the development
// server) reads the same project version, so the two cannot drift apart.
export const BUILT_IN_VERSION: string = __KORVELLE_VERSION__;
