import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { BUILT_IN_VERSION } from "../src/version";

describe("built-in version", () => {
  it("is the project version of the native build", () => {
    const cmake = readFileSync(new URL("../../CMakeLists.txt", import.meta.url), "utf8");
    const declared = cmake.match(/^project\(korvelle VERSION (\S+)/m)?.[1];
    expect(declared).toMatch(/^\d+\.\d+\.\d+$/);
    expect(BUILT_IN_VERSION).toBe(declared);
  });
});
