// The secrets check itself: it finds a secret in a text or in any file of a folder
// tree, names only where and which, and lets the session file hold the tokens.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { findSecrets } from "./secrets";

const dir = mkdtempSync(join(tmpdir(), "korvelle-secrets-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

describe("the secrets check", () => {
  it("finds secrets in texts and nested files but not in the session file", () => {
    mkdirSync(join(dir, "data", "webview", "Local Storage"), { recursive: true });
    writeFileSync(join(dir, "data", "desktop-session.json"), '{"accessToken":"access-123456789"}');
    writeFileSync(join(dir, "data", "webview", "Local Storage", "000003.log"), Buffer.concat([Buffer.from([0, 1, 2]), Buffer.from("xxrefresh-abcdefghxx")]));
    writeFileSync(join(dir, "data", "clean.json"), "{}");
    const found = findSecrets(
      { "access token": "access-123456789", "refresh token": "refresh-abcdefgh", password: "korvelle-dev-1" },
      [dir],
      { "stderr of run 1": "login with korvelle-dev-1 failed", "stderr of run 2": "" },
    );
    expect(found).toEqual([
      { where: "stderr of run 1", secret: "password" },
      { where: join(dir, "data", "webview", "Local Storage", "000003.log"), secret: "refresh token" },
    ]);
    expect(JSON.stringify(found)).not.toContain("refresh-abcdefgh");
  });
});
