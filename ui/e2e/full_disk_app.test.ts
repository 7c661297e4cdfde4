// A nearly full disk in the real app under Xvfb: the app's temporary folder is a small
// tmpfs (64 MiB, far below the free space a recording keeps), mounted in a private mount
// namespace of the app's own. Start is refused with the disk's note, no FFmpeg runs and
// the service session opened for it is cancelled. Needs root (mounts); skipped otherwise.
import { execFileSync } from "node:child_process";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { connect, type Connected, type Devservice, dom, korvelleBin, type RunningApp, startApp, startBuiltInDevservice, startXvfb, stopSession, waitFor, type Xvfb } from "./harness";

const DANA = "dana.reyes@korvelle.test";

const canMount = (() => {
  if (process.getuid?.() !== 0) return false;
  try {
    execFileSync("unshare", ["--mount", "true"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();

let xvfb: Xvfb;
let service: Devservice;
let app: RunningApp | undefined;
let conn: Connected | undefined;
let page: Page;
let wrapperDir: string | undefined;

interface Recording {
  id: string;
  kind: string;
  status: string;
}

describe.skipIf(!canMount)("a nearly full disk in the app", () => {
  beforeAll(async () => {
    xvfb = await startXvfb();
    service = await startBuiltInDevservice();
    // The app in a mount namespace of its own, its temporary folder a small tmpfs.
    wrapperDir = mkdtempSync(join(tmpdir(), "korvelle-full-disk-"));
    const wrapper = join(wrapperDir, "korvelle-on-small-disk");
    writeFileSync(
      wrapper,
      `#!/bin/sh\nexec unshare --mount sh -c 'mount -t tmpfs -o size=64m,mode=0700 tmpfs "$TMPDIR" && exec "$0"' ${JSON.stringify(korvelleBin)}\n`,
    );
    chmodSync(wrapper, 0o700);
    app = await startApp(xvfb.display, undefined, { bin: wrapper });
    conn = await connect(app);
    page = conn.page;
  });

  afterAll(async () => {
    await stopSession({ conn, app, service, xvfb });
    if (wrapperDir) rmSync(wrapperDir, { recursive: true, force: true });
  });

  it("Start is refused with the disk's note and the service session is cancelled", async () => {
    await dom.type(page, "#sign-in-email", DANA);
    await dom.type(page, "#sign-in-password", "korvelle-dev-1");
    await dom.click(page, "button[type=submit]");
    await dom.waitFor(page, "[data-testid=main-screen]");
    await dom.waitFor(page, "#cooling-title", "Laptop cooling reminder");
    await dom.click(page, ".cooling__check input");
    await waitFor("the cooling reminder's OK", async () =>
      (await page.evaluate(() => (document.querySelector(".cooling__panel button") as HTMLButtonElement | null)?.disabled === false)) || undefined,
    );
    await dom.click(page, ".cooling__panel button");
    await page.waitForFunction(() => !document.querySelector("#cooling-title"));

    await dom.click(page, `button[aria-label="Start recording"]`);
    // What is free on the 64 MiB folder, and what the service's preset needs (two segments and a reserve).
    const want = /^The disk is almost full: 6\d MB free in .+, a recording needs [\d.]+ [MG]B\. Free some space to record\.$/;
    await waitFor(`the note ${want}`, async () => (want.test((await dom.text(page, "[data-testid=status-note]")) ?? "") ? true : undefined), 60_000);
    expect(await dom.text(page, "[data-testid=status-label]")).toBe("Ready");
    expect(app!.stderr()).toMatch(/No recording started: .* has less than \d+ MiB free\./);
    const sessions = ((await (await fetch(`${service.base}/__inspect/recordings`)).json()) as { recordings: Recording[] }).recordings.filter(
      (r) => r.kind === "session",
    );
    expect(sessions.length).toBe(1);
    await waitFor("the session cancelled", async () => {
      const all = ((await (await fetch(`${service.base}/__inspect/recordings`)).json()) as { recordings: Recording[] }).recordings;
      return all.find((r) => r.kind === "session")?.status === "cancelled" ? true : undefined;
    });
    expect(execFileSync("sh", ["-c", "pgrep -x ffmpeg -P " + app!.proc.pid + " || true"]).toString().trim()).toBe("");
  });
});
