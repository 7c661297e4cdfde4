// The main screen outside the desktop app: served by Vite, shown in Debian's Chromium,
// against the service and back end stand-in, with live change notices over its
// realtime socket and polling when the socket is refused.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { type BrowserStand, builtVersion, channelsJoined, type Devservice, startBrowserStand } from "./harness";

const DANA = "dana.reyes@korvelle.test";
let service: Devservice;
let stand: BrowserStand | undefined;
let browser: Browser;
let server: BrowserStand["server"];

const patchDana = (patch: unknown) => service.control("/__control/account", { email: DANA, patch });
const anytimeShift = { id: "shift_daily_anytime", days: "daily", isAnytime: true, hours: 8, breakMinutes: 30 };
const noShiftToday = { id: "shift_long_ago", date: "2020-01-01", startTime: "09:00", endTime: "17:00", hours: 8 };

beforeAll(async () => {
  stand = await startBrowserStand();
  ({ service, server, browser } = stand);
});

afterAll(async () => {
  await stand?.close();
});

beforeEach(async () => {
  await patchDana({ shifts: [anytimeShift], quota: { remainingSeconds: null } });
  await service.control("/__control/realtime", { refuseUpgrades: false, ignoreJoins: false });
  await service.control("/__control/update", { version: builtVersion(), forceUpdate: false, releaseNotes: "" });
});

async function signedIn(): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 520, height: 720 } });
  const page = await context.newPage();
  await page.goto(server.url);
  await page.getByLabel("Email").fill(DANA);
  await page.getByLabel("Password", { exact: true }).fill("korvelle-dev-1");
  await page.getByRole("button", { name: "Sign In" }).click();
  await page.getByTestId("main-screen").waitFor();
  return page;
}

const card = (page: Page) => page.getByTestId("shift-card");
const cardText = (page: Page) => card(page).innerText();

describe("main screen in a browser", () => {
  it("in the shift: every part in order, ready to start", async () => {
    const page = await signedIn();
    await expect.poll(() => cardText(page)).toMatch(/left for today/);
    const text = (await page.getByTestId("main-screen").textContent()) ?? "";
    const order = ["Korvelle", "Uploads", "Sign out", "left for today", "Ready", "00:00:00", "Start", "Tap to start screen recording", "Cooling fan is recommended for laptop users.", DANA];
    let from = 0;
    expect(order.filter((t) => (from = text.indexOf(t, from)) < 0 || ((from += t.length), false))).toEqual([]);
    expect(await card(page).getAttribute("class")).toContain("shift-card--active");
    const start = page.getByRole("button", { name: "Start recording" });
    expect(await start.isEnabled()).toBe(true);
    expect(await start.evaluate((b) => [b.getBoundingClientRect().width, b.getBoundingClientRect().height])).toEqual([120, 120]);
    expect(await page.getByRole("button", { name: "Uploads", exact: true }).getAttribute("aria-haspopup")).toBe("dialog");
    expect(await page.getByText(DANA).getAttribute("title")).toBe(DANA);
    // Outside the app there is no cooling reminder.
    expect(await page.getByText("Laptop cooling reminder").count()).toBe(0);
    await page.context().close();
  });

  it("out of the shift: blocked, with the service's reason", async () => {
    await patchDana({ shifts: [noShiftToday] });
    const page = await signedIn();
    await expect.poll(() => cardText(page)).toBe("No shift scheduled for today. Contact your manager to get a shift assigned.");
    expect(await page.getByTestId("status-label").innerText()).toMatch(/^Blocked$/i);
    expect(await card(page).getAttribute("class")).toContain("shift-card--none");
    expect(await page.getByTestId("record-hint").innerText()).toBe("No shift scheduled for today. Contact your manager to get a shift assigned.");
    expect(await page.getByRole("button", { name: "Start recording" }).isDisabled()).toBe(true);
    await page.context().close();
  });

  it("a shift patch reaches the card live over the realtime socket", async () => {
    const page = await signedIn();
    await expect.poll(() => cardText(page)).toMatch(/left for today/);
    await expect.poll(() => channelsJoined(service), { timeout: 15_000 }).toBe(2);
    await patchDana({ shifts: [noShiftToday] });
    await expect.poll(() => cardText(page), { timeout: 5_000 }).toBe("No shift scheduled for today. Contact your manager to get a shift assigned.");
    expect(await page.getByRole("status").innerText()).toBe("Your shift has ended.");
    await patchDana({ shifts: [anytimeShift] });
    await expect.poll(() => cardText(page), { timeout: 5_000 }).toMatch(/left for today/);
    expect(await page.getByRole("status").innerText()).toBe("Your shift has started — you can record now.");
    await page.context().close();
  });

  it("with the socket refused, nine tries 5 s apart and then polling brings the patch", async () => {
    await service.control("/__control/realtime", { refuseUpgrades: true });
    const context = await browser.newContext({ viewport: { width: 520, height: 720 } });
    const page = await context.newPage();
    // The page's own clock, so the tries and the two-minute poll can be run through.
    await page.clock.install();
    await page.goto(server.url);
    await page.getByLabel("Email").fill(DANA);
    await page.getByLabel("Password", { exact: true }).fill("korvelle-dev-1");
    await page.getByRole("button", { name: "Sign In" }).click();
    await page.getByTestId("main-screen").waitFor();
    await expect.poll(() => cardText(page)).toMatch(/left for today/);
    // The page's time runs on in 5 s steps, with a moment of real time after each for
    // the refused upgrade to come back (how many steps a try takes depends on how busy
    // the machine is), until the page has stopped trying: no upgrade for a minute of
    // its time. The socket library retries on its own within each of the page's tries,
    // so the stand-in counts more upgrades than tries.
    const step = async () => {
      await page.clock.runFor(5_000);
      await new Promise((r) => setTimeout(r, 150));
    };
    const refused = async () => (await service.inspect<{ counters: Record<string, number> }>("/__inspect/realtime")).counters.refusedUpgrades ?? 0;
    const before = await refused();
    let seen = before;
    for (let i = 0, quiet = 0; i < 300 && quiet < 12; i++) {
      await step();
      const now = await refused();
      quiet = now === seen ? quiet + 1 : 0;
      seen = now;
    }
    expect(seen - before).toBeGreaterThanOrEqual(9);
    expect(await channelsJoined(service)).toBe(0);
    // Then it polls: the patch shows within one poll interval of the page's time, and
    // the socket is not tried again.
    await patchDana({ shifts: [noShiftToday] });
    const want = "No shift scheduled for today. Contact your manager to get a shift assigned.";
    let waited = 0;
    while ((await cardText(page)) !== want && waited < 180_000) {
      await step();
      waited += 5_000;
    }
    await expect.poll(() => cardText(page), { timeout: 5_000 }).toBe(want);
    expect(waited).toBeLessThanOrEqual(135_000);
    expect(await refused()).toBe(seen);
    await context.close();
  });

  it("uploads dialog: empty queue, switch, and the three ways to close it", async () => {
    const page = await signedIn();
    const button = page.getByRole("button", { name: "Uploads", exact: true });
    for (const close of ["Escape", "Close", "backdrop"]) {
      await button.click();
      const dialog = page.getByRole("dialog", { name: "Uploads" });
      await dialog.waitFor();
      expect(await button.getAttribute("aria-expanded")).toBe("true");
      await dialog.getByText("No uploads queued").waitFor();
      expect(await dialog.innerText()).toContain("Finished chunks will appear here.");
      expect(await dialog.innerText()).toContain("Chunks upload to Google Drive in the background.");
      expect(await page.getByRole("switch").isChecked()).toBe(true);
      if (close === "Escape") await page.keyboard.press("Escape");
      else if (close === "Close") await page.getByRole("button", { name: close, exact: true }).click();
      else await page.getByTestId("uploads-backdrop").click({ position: { x: 5, y: 700 } });
      await dialog.waitFor({ state: "detached" });
      expect(await button.getAttribute("aria-expanded")).toBe("false");
    }
    await page.context().close();
  });

  it("update banner, and the forced dialog that blocks recording", async () => {
    // A release after the one under test, whatever its number.
    const newer = `${Number(builtVersion().split(".")[0]) + 1}.0.0`;
    await service.control("/__control/update", { version: newer, releaseNotes: "Faster uploads" });
    let page = await signedIn();
    await page.getByText("Update available").waitFor();
    expect(await page.getByText(/^Version \S+ is ready/).innerText()).toBe(`Version ${newer} is ready — Faster uploads.`);
    expect(await page.getByRole("button", { name: "Download update" }).isEnabled()).toBe(true);
    await page.context().close();

    await service.control("/__control/update", { version: newer, releaseNotes: "", forceUpdate: true });
    page = await signedIn();
    const dialog = page.getByRole("dialog", { name: "A new version is available" });
    await dialog.waitFor();
    expect(await dialog.innerText()).toContain(`You are on v${builtVersion()}. Install v${newer} to continue using Korvelle.`);
    expect(await dialog.innerText()).toContain("The download will open in your browser. Run the installer, then reopen this app.");
    expect(await dialog.getByRole("button").allInnerTexts()).toEqual(["Download and install update"]);
    expect(await page.getByRole("button", { name: "Start recording" }).isDisabled()).toBe(true);
    expect(await page.getByText("Update available").count()).toBe(0);
    await page.context().close();
  });
});
