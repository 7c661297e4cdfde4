import { defineConfig } from "vitest/config";

// Soaks run the real application for minutes; one file at a time, with room for long runs.
export default defineConfig({
  test: {
    include: ["soak/**/*.soak.ts"],
    environment: "node",
    testTimeout: 6 * 60 * 60 * 1000,
    hookTimeout: 180_000,
    fileParallelism: false,
  },
});
