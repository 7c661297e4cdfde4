/// <reference types="vite/client" />

// The application version, set by vite.config.ts.
declare const __KORVELLE_VERSION__: string;
