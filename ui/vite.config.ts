import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import { eagerModuleWrappersPlugin } from "./vite/eager_module_wrappers.ts";
import { preloadFontsPlugin } from "./vite/preload_fonts.ts";

// The version lives in one place, the CMake project version. The native build passes it
// as KORVELLE_VERSION; a build or test of the page alone reads it from CMakeLists.txt.
export function projectVersion(): string {
  if (process.env.KORVELLE_VERSION) return process.env.KORVELLE_VERSION;
  const cmake = readFileSync(fileURLToPath(new URL("../CMakeLists.txt", import.meta.url)), "utf8");
  const match = /project\(\s*korvelle\s+VERSION\s+([0-9][0-9.]*)/.exec(cmake);
  if (!match) throw new Error("CMakeLists.txt: no project version found");
  return match[1];
}

// The page runs inside Qt WebEngine 6.4 (Chromium 102): build for that engine, and keep
// every script an external file so the content-security policy needs no 'unsafe-inline'.
export default defineConfig({
  base: "/",
  // Outfit sets every screen's text: its weights load with the document (JetBrains Mono
  // only shows on the main screen, and loads when it does).
  plugins: [eagerModuleWrappersPlugin(), preloadFontsPlugin(/^assets\/outfit-latin-\d+-normal-[\w-]+\.woff2$/)],
  // The page is written against React's API and runs on Preact's compatibility layer:
  // the same hooks and rendering at about a third of the script the engine compiles
  // at every start (no code cache for the app's scheme in this engine).
  resolve: {
    alias: [
      { find: /^react$/, replacement: "preact/compat" },
      { find: /^react-dom$/, replacement: "preact/compat" },
      { find: /^react-dom\/client$/, replacement: "preact/compat/client" },
      { find: /^react\/jsx-runtime$/, replacement: "preact/jsx-runtime" },
      { find: /^react\/jsx-dev-runtime$/, replacement: "preact/jsx-dev-runtime" },
    ],
  },
  define: {
    __KORVELLE_VERSION__: JSON.stringify(projectVersion()),
  },
  build: {
    target: "chrome102",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        main: fileURLToPath(new URL("index.html", import.meta.url)),
      },
    },
  },
  test: {
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
    environment: "node",
  },
});
