// The keyboard's road through the real app under Xvfb, with no mouse: keys go in through
// the X server's keyboard (XTEST), as a user's would, and the page is only read. Sign in,
// meet the cooling reminder, Start and Stop with Enter, open and close the uploads
// dialog, sign out; where the keyboard is after every step, and that nothing behind an
// open dialog can be reached.
import { execFileSync } from "node:child_process";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { connect, type Connected, type Devservice, dom, type RunningApp, startApp, startBuiltInDevservice, startXvfb, stopSession, waitFor, waitUploadQueueEmpty, type Xvfb } from "./harness";

const DANA = { email: "dana.reyes@korvelle.test", password: "korvelle-dev-1" };

let xvfb: Xvfb;
let service: Devservice;
let app: RunningApp | undefined;
let conn: Connected | undefined;
let page: Page;

beforeAll(async () => {
  xvfb = await startXvfb();
  service = await startBuiltInDevservice();
  app = await startApp(xvfb.display);
  conn = await connect(app);
  page = conn.page;
  await page.waitForFunction(() => !!document.querySelector("#sign-in-email"));
});

afterAll(async () => {
  await stopSession({ conn, app, xvfb, service });
});

const xdotool = (args: string[]) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: xvfb.display } }).toString().trim();
const mainWindow = () => xdotool(["search", "--onlyvisible", "--name", "^Korvelle$"]).split("\n")[0];
// Presses keys on the X keyboard into the focused window; the page handles them in turn.
async function press(...keys: string[]) {
  for (const key of keys) {
    xdotool(["key", "--clearmodifiers", key]);
    await new Promise((r) => setTimeout(r, 120));
  }
}
const type = (text: string) => xdotool(["type", "--delay", "20", text]);

// What has the keyboard: its accessible name or text, and whether it is inside `selector`.
const focused = () =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    const name = el?.getAttribute("aria-label") || (el as HTMLInputElement | null)?.labels?.[0]?.textContent?.trim() || el?.textContent?.trim() || el?.tagName || "";
    return { name, inDialog: !!el?.closest("[role=dialog]"), body: el === document.body };
  });
// Tabs until the control named `name` has the keyboard; answers how many Tabs it took.
async function tabTo(name: string | RegExp, key = "Tab"): Promise<number> {
  for (let i = 1; i <= 12; i++) {
    await press(key);
    const now = (await focused()).name;
    if (typeof name === "string" ? now === name : name.test(now)) return i;
  }
  throw new Error(`${name} never got the keyboard`);
}
// What had the keyboard after each of `times` Tabs.
async function tabs(times: number) {
  const seen: Array<{ name: string; inDialog: boolean }> = [];
  for (let i = 0; i < times; i++) {
    await press("Tab");
    seen.push(await focused());
  }
  return seen;
}
const status = () => dom.text(page, "[role=status]");
const exists = (selector: string) => page.evaluate((s) => !!document.querySelector(s), selector);

describe("the keyboard through the real app", () => {
  it("signs in, holds the cooling reminder, starts and stops with Enter, keeps the uploads dialog to itself, signs out", async () => {
    xdotool(["windowfocus", "--sync", mainWindow()]);

    expect(await tabTo("Email")).toBeLessThanOrEqual(2);
    type(DANA.email);
    await press("Tab");
    expect((await focused()).name).toBe("Password");
    type(DANA.password);
    await press("Return");
    await dom.waitFor(page, "[data-testid=main-screen]", undefined, 60_000);

    // The cooling reminder has the keyboard; Tab stays inside it and Enter starts nothing.
    await dom.waitFor(page, "#cooling-title");
    await waitFor("the reminder to have the keyboard", async () => ((await focused()).inDialog ? true : undefined), 10_000);
    expect((await tabs(4)).every((f) => f.inDialog)).toBe(true);
    await press("Return");
    expect(await exists("button[aria-label='Stop recording']")).toBe(false);
    await page.waitForFunction(() => !(document.querySelector(".cooling__panel button") as HTMLButtonElement | null)?.disabled, undefined, { timeout: 15_000 });
    await press("Escape");
    await page.waitForFunction(() => !document.querySelector("#cooling-title"));
    expect((await focused()).name).toBe("Start recording");

    // Enter on Start: the button keeps the keyboard and is Stop once the recording runs.
    await press("Return");
    await dom.waitFor(page, "button[aria-label='Stop recording']", undefined, 60_000);
    expect((await focused()).name).toBe("Stop recording");
    await waitFor("the status region", async () => ((await status()) === "Recording started" ? true : undefined), 10_000);

    // The uploads dialog: Tab goes round its own controls only; Escape gives the keyboard
    // back to the Uploads button.
    await tabTo(/^Uploads/, "shift+Tab");
    await press("Return");
    await dom.waitFor(page, "[role=dialog][aria-labelledby=uploads-title]");
    await waitFor("the dialog to have the keyboard", async () => ((await focused()).inDialog ? true : undefined), 10_000);
    expect((await tabs(5)).every((f) => f.inDialog)).toBe(true);
    await press("Escape");
    await page.waitForFunction(() => !document.querySelector("[role=dialog][aria-labelledby=uploads-title]"));
    expect((await focused()).name).toMatch(/^Uploads/);

    // Stop with Enter: the keyboard stays on the button, the status region says what became
    // of it (before the upload's own notes follow).
    await page.evaluate(() => {
      const w = window as unknown as { __statuses: string[] };
      w.__statuses = [];
      const region = document.querySelector("[role=status]")!;
      new MutationObserver(() => w.__statuses.push(region.textContent ?? "")).observe(region, { subtree: true, childList: true, characterData: true });
    });
    await tabTo("Stop recording");
    await press("Return");
    await dom.waitFor(page, "button[aria-label='Start recording']", undefined, 60_000);
    expect((await focused()).name).toBe("Start recording");
    const statuses = () => page.evaluate(() => (window as unknown as { __statuses: string[] }).__statuses);
    await waitFor("the stop note", async () => ((await statuses()).some((s) => s.startsWith("Recording saved")) ? true : undefined), 30_000);

    // Sign out from the keyboard once the recording is uploaded (nothing to ask then):
    // the sign-in screen shows with the keyboard on Email, not dropped to the page.
    await waitUploadQueueEmpty(page, "the upload", 120_000);
    await tabTo("Sign out");
    await press("Return");
    await dom.waitFor(page, "#sign-in-email", undefined, 30_000);
    expect(await focused()).toMatchObject({ name: "Email", body: false });
  });
});
