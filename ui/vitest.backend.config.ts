import { defineConfig } from "vitest/config";

// The back end's own client (@supabase/supabase-js) against the real korvelle-devservice
// program; KORVELLE_BUILD_DIR names the build that holds it.
export default defineConfig({
  test: {
    include: ["backend/**/*.test.ts"],
    environment: "node",
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
