import { defineConfig } from "vitest/config";

// Benchmarks that need the end-to-end harness (a desktop, the real app); run by bench/*.
export default defineConfig({
  test: {
    include: ["bench/**/*.run.ts"],
    environment: "node",
    testTimeout: 900_000,
    hookTimeout: 180_000,
    fileParallelism: false,
  },
});
