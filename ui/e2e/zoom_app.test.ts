// Text that can grow in the app: Ctrl+= / Ctrl+- / Ctrl+0 on the real keyboard (XTEST)
// zoom the page in steps between 50 and 300 %, the factor outlives a restart, and the
// page's questions come in a box with the product's own name.
import { execFileSync } from "node:child_process";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { connect, type Connected, type RunningApp, startApp, startXvfb, stopSession, waitFor, type Xvfb } from "./harness";

let xvfb: Xvfb;
let app: RunningApp | undefined;
let conn: Connected | undefined;

const x = (args: string[]) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: xvfb.display } }).toString().trim();
// The shown window(s) titled exactly `title`.
const windows = (title: string) => {
  try {
    return x(["search", "--onlyvisible", "--name", `^${title}$`]).split("\n").filter(Boolean);
  } catch {
    return [];
  }
};
const zoom = () => conn!.page.evaluate(() => window.devicePixelRatio);
// Focuses the main window and presses `keys` there, then waits for the page's zoom.
async function press(keys: string, want: number) {
  const [main] = windows("Korvelle");
  x(["windowfocus", "--sync", main]);
  x(["key", "--clearmodifiers", keys]);
  await waitFor(`zoom ${want} after ${keys}`, async () => (Math.abs((await zoom()) - want) < 0.01 ? true : undefined), 10_000);
}

beforeAll(async () => {
  xvfb = await startXvfb();
  app = await startApp(xvfb.display);
  conn = await connect(app);
  await conn.page.waitForFunction(() => !!document.querySelector("#sign-in-email"));
});

afterAll(async () => {
  await stopSession({ conn, app, xvfb });
});

describe("zoom keys", () => {
  it("step the page up and down within 50–300 %, Ctrl+0 resets, and the factor is kept for the next start", async () => {
    expect(await zoom()).toBeCloseTo(1, 2);
    await press("ctrl+equal", 1.1);
    await press("ctrl+plus", 1.25);
    for (const want of [1.5, 1.75, 2, 2.5, 3, 3]) await press("ctrl+equal", want); // stops at 300 %
    await press("ctrl+0", 1);
    for (const want of [0.9, 0.8, 0.75, 0.67, 0.5, 0.5]) await press("ctrl+minus", want); // stops at 50 %
    await press("ctrl+0", 1);
    await press("ctrl+equal", 1.1);
    await press("ctrl+equal", 1.25);

    // A reload keeps it, and so does the next start.
    await conn!.page.reload();
    await conn!.page.waitForFunction(() => !!document.querySelector("#sign-in-email"));
    expect(await zoom()).toBeCloseTo(1.25, 2);
    await conn!.close();
    app!.proc.kill("SIGTERM");
    await app!.exited;
    app = await startApp(xvfb.display, app!.dataHome);
    conn = await connect(app);
    await conn.page.waitForFunction(() => !!document.querySelector("#sign-in-email"));
    await waitFor("the kept zoom", async () => (Math.abs((await zoom()) - 1.25) < 0.01 ? true : undefined), 10_000);
    await press("ctrl+0", 1);
  });

  it("the page's question comes in a box titled with the product's name", async () => {
    const before = windows("Korvelle").length;
    const answer = conn!.page.evaluate(() => window.confirm("Sign out anyway?"));
    await waitFor("the question's box", () => (windows("Korvelle").length > before ? true : undefined), 10_000);
    expect(windows("Javascript Confirm.*")).toEqual([]);
    x(["key", "Escape"]); // Cancel
    expect(await answer).toBe(false);
  });
});
