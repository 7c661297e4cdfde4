// The keyboard's road through the page, in Debian's Chromium against the service stand-in,
// with the native side played by a small script in the page (so the page runs as it does
// inside the app: cooling reminder, native recorder, upload preference). Dialogs hold the
// keyboard, a pressed control keeps it, and the status region says what happened.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { type BrowserStand, builtVersion, type Devservice, startBrowserStand } from "./harness";
import { fakeNative } from "./page_native";

const DANA = "dana.reyes@korvelle.test";
let service: Devservice;
let stand: BrowserStand | undefined;
let browser: Browser;
let server: BrowserStand["server"];

const anytimeShift = { id: "shift_daily_anytime", days: "daily", isAnytime: true, hours: 8, breakMinutes: 30 };

beforeAll(async () => {
  stand = await startBrowserStand();
  ({ service, server, browser } = stand);
});

afterAll(async () => {
  await stand?.close();
});

beforeEach(async () => {
  await service.control("/__control/account", { email: DANA, patch: { shifts: [anytimeShift], quota: { remainingSeconds: null } } });
  await service.control("/__control/update", { version: builtVersion(), forceUpdate: false, releaseNotes: "" });
});

async function insideApp(): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 520, height: 720 } });
  await context.addInitScript(fakeNative, { version: builtVersion() });
  const page = await context.newPage();
  await page.goto(server.url);
  return page;
}

// What has the keyboard: its accessible name or text, and whether it is inside `selector`.
const focused = (page: Page, selector = "[role=dialog]") =>
  page.evaluate((s) => {
    const el = document.activeElement as HTMLElement | null;
    const name = el?.getAttribute("aria-label") || (el as HTMLInputElement | null)?.labels?.[0]?.textContent?.trim() || el?.textContent?.trim() || el?.tagName || "";
    return { name, inside: !!el?.closest(s), tag: el?.tagName ?? "" };
  }, selector);
const calls = (page: Page) => page.evaluate(() => (window as unknown as { __calls: string[] }).__calls.slice());
const sessionStarts = async () =>
  (await service.inspect<{ requests: Array<{ path: string }> }>("/__inspect/requests")).requests.filter((r) => r.path.endsWith("/session-start")).length;
const status = (page: Page) => page.getByRole("status").innerText();

// Tabs `times` times and answers what had the keyboard after each.
async function tabs(page: Page, times: number, key = "Tab") {
  const seen: Array<{ name: string; inside: boolean }> = [];
  for (let i = 0; i < times; i++) {
    await page.keyboard.press(key);
    seen.push(await focused(page));
  }
  return seen;
}

// Tabs until the control named `name` has the keyboard; answers how many Tabs it took.
async function tabTo(page: Page, name: string, key = "Tab"): Promise<number> {
  for (let i = 1; i <= 12; i++) {
    await page.keyboard.press(key);
    if ((await focused(page)).name === name) return i;
  }
  throw new Error(`${name} never got the keyboard`);
}

describe("the keyboard through the page", () => {
  it("signs in, holds the cooling reminder, starts and stops with Enter, and keeps the uploads dialog to itself", async () => {
    const page = await insideApp();
    const email = page.getByLabel("Email");
    const password = page.getByLabel("Password", { exact: true });
    await email.waitFor();

    // A refused sign-in gives the keyboard to the password, marked and described.
    expect(await tabTo(page, "Email")).toBe(1);
    await page.keyboard.type(DANA);
    await page.keyboard.press("Tab");
    await page.keyboard.type("not her password");
    await page.keyboard.press("Enter");
    await page.getByRole("alert").waitFor();
    expect(await page.getByRole("alert").innerText()).toBe("Invalid email or password.");
    expect(await password.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await password.getAttribute("aria-invalid")).toBe("true");
    expect(await password.evaluate((el) => document.getElementById(el.getAttribute("aria-describedby") ?? "")?.textContent)).toBe("Invalid email or password.");
    await page.keyboard.press("Control+A");
    await page.keyboard.type("korvelle-dev-1");
    await page.keyboard.press("Enter");
    await page.getByTestId("main-screen").waitFor();

    // The cooling reminder has the keyboard: Tab stays inside it, the covered Start takes
    // no focus and Enter starts nothing; Escape does nothing until OK is enabled.
    const cooling = page.getByRole("dialog", { name: "Laptop cooling reminder" });
    await cooling.waitFor();
    expect((await focused(page)).inside).toBe(true);
    const start = page.getByRole("button", { name: "Start recording" });
    await expect.poll(() => start.isEnabled()).toBe(true);
    expect((await tabs(page, 4)).every((f) => f.inside)).toBe(true);
    await start.evaluate((b) => (b as HTMLElement).focus());
    expect((await focused(page)).inside).toBe(true);
    await page.keyboard.press("Enter");
    await page.keyboard.press("Escape");
    await new Promise((r) => setTimeout(r, 500));
    expect(await cooling.count()).toBe(1);
    expect(await calls(page)).not.toContain("start_native_recording");
    expect(await sessionStarts()).toBe(0);
    expect(await page.getByRole("button", { name: "OK" }).isEnabled()).toBe(false);
    await expect.poll(() => page.getByRole("button", { name: "OK" }).isEnabled(), { timeout: 8_000 }).toBe(true);
    await page.keyboard.press("Escape");
    await cooling.waitFor({ state: "detached" });
    // Nothing had the keyboard before the reminder: Start takes it.
    expect((await focused(page)).name).toBe("Start recording");

    // Enter on Start: the button keeps the keyboard while the recording starts and is Stop
    // once it runs; the status region says so, the timer says nothing.
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Stop recording" }).waitFor();
    expect((await focused(page)).name).toBe("Stop recording");
    expect(await status(page)).toBe("Recording started");
    expect(await page.getByRole("timer").getAttribute("aria-live")).toBe("off");

    // The uploads dialog from the keyboard: Tab goes round its own controls only, the
    // backdrop is not one of them, Escape closes it and the Uploads button has the keyboard again.
    expect(await tabTo(page, "Uploads", "Shift+Tab")).toBe(2);
    await page.keyboard.press("Enter");
    const uploads = page.getByRole("dialog", { name: "Uploads" });
    await uploads.getByText("No uploads queued").waitFor();
    expect(await focused(page)).toMatchObject({ name: "Close", inside: true });
    const round = await tabs(page, 4);
    expect(round.map((f) => f.inside)).toEqual([true, true, true, true]);
    expect(round.map((f) => f.name)).toEqual([expect.stringContaining("Auto-upload"), "Close", expect.stringContaining("Auto-upload"), "Close"]);
    expect((await tabs(page, 1, "Shift+Tab"))[0].name).toContain("Auto-upload");
    await page.keyboard.press("Escape");
    await uploads.waitFor({ state: "detached" });
    expect((await focused(page)).name).toMatch(/^Uploads/);

    // Stop with Enter: the keyboard stays on the button, the note says where the recording
    // waits (automatic upload is off).
    expect(await tabTo(page, "Stop recording")).toBe(2);
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Start recording" }).waitFor();
    expect((await focused(page)).name).toBe("Start recording");
    await expect.poll(() => status(page)).toBe("Recording saved — it waits in Uploads until you upload it.");

    // A refused start: the status region says why, the keyboard is still on Start, which
    // can no longer record and says what to do.
    await page.evaluate(() => ((window as unknown as { __native: { startError: string } }).__native.startError = "Screen recording permission was denied."));
    await page.keyboard.press("Enter");
    await expect.poll(() => status(page)).toBe("Screen recording permission was denied.");
    expect((await focused(page)).name).toBe("Start recording");
    expect(await start.getAttribute("aria-disabled")).toBe("true");
    expect(await start.evaluate((b) => document.getElementById(b.getAttribute("aria-describedby") ?? "")?.textContent)).toMatch(/^Screen recording on this Wayland desktop needs the desktop portal/);
    await page.keyboard.press("Enter");
    await new Promise((r) => setTimeout(r, 300));
    expect((await calls(page)).filter((c) => c === "start_native_recording")).toHaveLength(2);
    expect(await page.getByRole("status").count()).toBe(1);
    await page.context().close();
  });

  it("the forced update holds the keyboard: nothing behind it opens", async () => {
    const newer = `${Number(builtVersion().split(".")[0]) + 1}.0.0`;
    await service.control("/__control/update", { version: newer, releaseNotes: "", forceUpdate: true });
    const page = await insideApp();
    await page.getByLabel("Email").fill(DANA);
    await page.getByLabel("Password", { exact: true }).fill("korvelle-dev-1");
    await page.getByLabel("Password", { exact: true }).press("Enter");
    const update = page.getByRole("dialog", { name: "A new version is available" });
    await update.waitFor();
    // Drawn over the cooling reminder, so it has the keyboard.
    await expect.poll(() => focused(page, ".update-dialog")).toMatchObject({ name: "Download and install update", inside: true });
    expect((await tabs(page, 3)).every((f) => f.name === "Download and install update")).toBe(true);
    await page.getByRole("button", { name: "Uploads", exact: true }).evaluate((b) => (b as HTMLElement).focus());
    expect((await focused(page, ".update-dialog")).inside).toBe(true);
    await page.keyboard.press("Enter");
    // Escape closes nothing here, and the reminder under it does not take the key.
    await page.keyboard.press("Escape");
    expect(await page.getByRole("dialog", { name: "Uploads" }).count()).toBe(0);
    expect(await update.count()).toBe(1);
    await page.context().close();
  });
});
