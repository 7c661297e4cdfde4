/// <reference types="vite/client" />

// The application version, set by vite.config.ts.
declare const __KORVELLE_VERSION__: string;

// Qt's web-channel client (CommonJS, no types of its own).
declare module "qwebchannel" {
  export const QWebChannel: new (transport: unknown, init: (channel: { objects: Record<string, unknown> }) => void) => unknown;
}
