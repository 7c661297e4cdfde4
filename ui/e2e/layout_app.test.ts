// The screens in the app's own engine (Qt WebEngine 6.4, Chromium 102), which is what
// users get: at the window's default size, zoomed to 200 % with the zoom keys, and on a
// display scaled by 2 (QT_SCALE_FACTOR), nothing is cut off or out of reach, at 100 %
// nothing scrolls, the main screen's header and footer stay in the window; and axe-core
// finds nothing at WCAG 2.1 A/AA or in headings and landmarks in this engine either.
// Measured by the layout's own boxes and scroll sizes (e2e/page_checks.ts).
import { execFileSync } from "node:child_process";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { connect, type Connected, type Devservice, dom, type RunningApp, signInOnPage, signOutOnPage, startApp, startBuiltInDevservice, startXvfb, stopSession, waitFor, type Xvfb } from "./harness";
import { axeViolations, type Measure, measure, settled } from "./page_checks";

const DANA = "dana.reyes@korvelle.test";

let xvfb: Xvfb;
let service: Devservice;
let app: RunningApp | undefined;
let conn: Connected | undefined;

beforeAll(async () => {
  // Room for the window on a display scaled by 2.
  xvfb = await startXvfb(["2400x1500x24"]);
  service = await startBuiltInDevservice();
});

afterAll(async () => {
  await stopSession({ conn, app, xvfb, service });
});

async function launch(env: NodeJS.ProcessEnv = {}): Promise<Page> {
  await conn?.close();
  if (app && app.proc.exitCode === null) {
    app.proc.kill("SIGTERM");
    await app.exited;
  }
  app = await startApp(xvfb.display, undefined, { env });
  conn = await connect(app);
  await conn.page.waitForFunction(() => !!document.querySelector("#sign-in-email"));
  return conn.page;
}

const x = (args: string[]) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: xvfb.display } }).toString().trim();

// Zooms the main window with Ctrl+= on the real keyboard until the page is at `want`.
async function zoomTo(page: Page, want: number) {
  const [main] = x(["search", "--onlyvisible", "--name", "^Korvelle$"]).split("\n").filter(Boolean);
  for (let i = 0; i < 12 && Math.abs((await zoom(page)) - want) > 0.01; i++) {
    x(["windowfocus", "--sync", main]);
    const before = await zoom(page);
    x(["key", "--clearmodifiers", before < want ? "ctrl+equal" : "ctrl+minus"]);
    await waitFor("the zoom step", async () => ((await zoom(page)) !== before ? true : undefined), 10_000);
  }
  expect(await zoom(page)).toBeCloseTo(want, 2);
}
// The page's zoom (on an unscaled display).
const zoom = (page: Page) => page.evaluate(() => window.devicePixelRatio);

// What is wrong with the screen as it is drawn now: `still` when nothing may scroll.
async function faults(page: Page, o: { still: boolean; main: boolean }): Promise<string[]> {
  await settled(page);
  const m: Measure = await page.evaluate(measure);
  const wrong = [...m.unreachable];
  if (o.still) wrong.push(...m.scrolling.map((s) => `${s.what} scrolls: ${s.scrollHeight} > ${s.clientHeight}`));
  if (o.main) {
    if (m.pinned.length !== 2) wrong.push(`header and footer: ${m.pinned.length} found`);
    wrong.push(...m.pinned.filter((p) => p.top < 0 || p.bottom > m.viewport.height).map((p) => `${p.what} out of the window: ${p.top}..${p.bottom}`));
    wrong.push(...m.scrolling.filter((s) => s.what === "document").map((s) => `the document scrolls: ${s.scrollHeight} > ${s.clientHeight}`));
  }
  return wrong;
}

// The faults of each screen, by name, from the sign-in to the uploads dialog: signs in,
// measures the cooling reminder and dismisses it, opens the uploads dialog. With `axe`,
// axe-core's findings on each screen too.
async function walk(page: Page, still: boolean, axe?: Record<string, unknown>): Promise<Record<string, string[]>> {
  const seen: Record<string, string[]> = {};
  const look = async (name: string, main: boolean) => {
    seen[name] = await faults(page, { still, main });
    if (axe) axe[name] = await axeViolations(page);
  };
  await look("sign-in", false);
  await signInOnPage(page, DANA, "korvelle-dev-1");
  await dom.waitFor(page, "#cooling-title");
  await look("cooling reminder", false);
  await page.waitForFunction(() => !(document.querySelector(".cooling__panel button") as HTMLButtonElement | null)?.disabled, undefined, { timeout: 15_000 });
  await dom.click(page, ".cooling__panel button");
  await page.waitForFunction(() => !document.querySelector("#cooling-title"));
  await dom.waitFor(page, "[data-testid=shift-card]");
  await look("main screen", true);
  await page.evaluate(() => (document.querySelector("button.header-button[aria-haspopup=dialog]") as HTMLElement).click());
  await dom.waitFor(page, "[role=dialog][aria-labelledby=uploads-title]");
  await look("uploads dialog", true);
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.querySelector("[role=dialog][aria-labelledby=uploads-title]"));
  return Object.fromEntries(Object.entries(seen).filter(([, w]) => w.length));
}

const found = (axe: Record<string, unknown>) => Object.fromEntries(Object.entries(axe).filter(([, v]) => (v as unknown[]).length));

describe("the screens in the app's own engine", () => {
  it("at 100 % nothing scrolls and nothing is cut off, and axe finds nothing; zoomed to 200 % with the zoom keys, everything fits or scrolls to what it cuts off", async () => {
    const page = await launch();
    expect(await page.evaluate(() => [window.innerWidth, window.innerHeight])).toEqual([780, 520]);
    const axe: Record<string, unknown> = {};
    expect(await walk(page, true, axe)).toEqual({});
    expect(found(axe)).toEqual({});

    await signOutOnPage(page);
    await zoomTo(page, 2);
    expect(await page.evaluate(() => window.innerWidth)).toBe(390);
    expect(await walk(page, false)).toEqual({});
    await zoomTo(page, 1);
  });

  it("on a display scaled by 2 the window keeps its size in points, nothing scrolls, axe finds nothing", async () => {
    const page = await launch({ QT_SCALE_FACTOR: "2" });
    expect(await page.evaluate(() => [window.devicePixelRatio, window.innerWidth, window.innerHeight])).toEqual([2, 780, 520]);
    const axe: Record<string, unknown> = {};
    expect(await walk(page, true, axe)).toEqual({});
    expect(found(axe)).toEqual({});
  });
});
