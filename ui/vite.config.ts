import { defineConfig } from "vite";

// The page runs inside Qt WebEngine 6.4 (Chromium 102): build for that engine, and keep
// every script an external file so the content-security policy needs no 'unsafe-inline'.
export default defineConfig({
  base: "/",
  build: {
    target: "chrome102",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  test: {
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
    environment: "node",
  },
});
