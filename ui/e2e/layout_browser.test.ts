// Every screen in Debian's Chromium at the window's default size (780×520), at its
// minimum (720×480) and with the text at 200 %: nothing is cut off. Each visible control
// and text lies inside the window or inside a scroll container that can bring it into
// view; at the default size nothing scrolls at all, and on the main screen the header
// and the footer stay in view while only the content between them scrolls. axe-core
// checks each screen against WCAG 2.1 A/AA and the heading and landmark practices; what
// it does not look at is measured here: the contrast of placeholders, field borders and
// the switch's track on the drawn pixels, motion when the desktop asks for less of it,
// and error texts that can be selected and copied.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { type BrowserStand, builtVersion, type Devservice, startBrowserStand } from "./harness";
import { fakeNative } from "./page_native";
import { axeViolations, type Measure, measure, settled } from "./page_checks";

const DANA = "dana.reyes@korvelle.test";
let service: Devservice;
let stand: BrowserStand | undefined;
let browser: Browser;
let server: BrowserStand["server"];

const anytimeShift = { id: "shift_daily_anytime", days: "daily", isAnytime: true, hours: 8, breakMinutes: 30 };
const newer = () => `${Number(builtVersion().split(".")[0]) + 1}.0.0`;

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
  // A test that recorded leaves its service session open; the next Start would be refused.
  await service.control("/__control/close-sessions", {});
});

interface OpenOptions {
  screenPermission?: boolean;
  coolingDismissed?: boolean;
  reducedMotion?: "reduce";
  uploadJobs?: unknown[];
  startAtLogin?: boolean;
}

async function open({ screenPermission = true, coolingDismissed = true, reducedMotion, uploadJobs = [], startAtLogin }: OpenOptions = {}, path = ""): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 780, height: 520 }, reducedMotion });
  await context.addInitScript(fakeNative, { version: builtVersion(), screenPermission, coolingDismissed, uploadJobs, startAtLogin });
  const page = await context.newPage();
  await page.goto(server.url + path);
  if (!path) await page.getByLabel("Email").waitFor();
  return page;
}

async function signIn(page: Page, password = "korvelle-dev-1") {
  await page.getByLabel("Email").fill(DANA);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Sign In" }).click();
}

async function mainScreen(page: Page) {
  await signIn(page);
  await page.getByTestId("main-screen").waitFor();
  await expect.poll(() => page.getByTestId("shift-card").innerText()).toMatch(/left for today/);
}

// A queued recording as list_upload_jobs answers it.
const upload = (status: string, percent: number) => ({
  id: `job-${status}`,
  status,
  percent,
  startedAt: "2026-12-17T09:00:00",
  endedAt: "2026-12-17T10:00:00",
  label: "",
  durationSeconds: 3600,
});

// Each screen and state, brought up in a fresh page.
const SCREENS: Array<{ name: string; main: boolean; show: () => Promise<Page> }> = [
  { name: "sign-in", main: false, show: () => open() },
  {
    name: "sign-in with an error",
    main: false,
    show: async () => {
      const page = await open();
      await signIn(page, "not her password");
      await page.getByRole("alert").waitFor();
      return page;
    },
  },
  {
    name: "a refused sign-in callback",
    main: false,
    show: async () => {
      const page = await open({}, "/auth/callback?code=c1");
      await expect.poll(() => page.getByRole("status").innerText(), { timeout: 10_000 }).toMatch(/^This sign-in was not started in this window/);
      return page;
    },
  },
  {
    name: "main screen",
    main: true,
    show: async () => {
      const page = await open();
      await mainScreen(page);
      return page;
    },
  },
  {
    name: "main screen with the update banner",
    main: true,
    show: async () => {
      await service.control("/__control/update", { version: newer(), releaseNotes: "Faster uploads" });
      const page = await open();
      await mainScreen(page);
      await page.getByText("Update available").waitFor();
      return page;
    },
  },
  {
    name: "the forced-update dialog",
    main: true,
    show: async () => {
      await service.control("/__control/update", { version: newer(), releaseNotes: "Faster uploads, and a steadier recorder on Wayland desktops.", forceUpdate: true });
      const page = await open();
      await mainScreen(page);
      await page.getByRole("dialog", { name: "A new version is available" }).waitFor();
      return page;
    },
  },
  {
    name: "the screen permission refused",
    main: true,
    show: async () => {
      const page = await open({ screenPermission: false });
      await mainScreen(page);
      await expect.poll(() => page.getByTestId("record-hint").innerText()).toMatch(/^Screen recording on this Wayland desktop/);
      return page;
    },
  },
  {
    name: "the cooling reminder",
    main: true,
    show: async () => {
      const page = await open({ coolingDismissed: false });
      await mainScreen(page);
      await page.getByRole("dialog", { name: "Laptop cooling reminder" }).waitFor();
      return page;
    },
  },
  {
    name: "the uploads dialog",
    main: true,
    show: async () => {
      // Two rows fit the dialog at the window's size; a longer list scrolls inside it.
      const page = await open({ uploadJobs: [upload("uploading", 40), { ...upload("failed", 0), lastError: "Google Drive refused the upload: quota exceeded." }], startAtLogin: false });
      await mainScreen(page);
      await page.getByRole("button", { name: "Uploads", exact: true }).click();
      await page.getByRole("dialog", { name: "Uploads" }).getByTestId("upload-row").first().waitFor();
      await page.getByTestId("start-at-login").waitFor({ state: "attached" });
      return page;
    },
  },
];

const screen = (name: string) => SCREENS.find((s) => s.name === name)!;

const SIZES = [
  { name: "780×520", width: 780, height: 520, text: "", still: true },
  { name: "720×480", width: 720, height: 480, text: "", still: false },
  { name: "780×520 with 200 % text", width: 780, height: 520, text: "200%", still: false },
  { name: "720×480 with 200 % text", width: 720, height: 480, text: "200%", still: false },
  // The window at its default size zoomed to 200 %.
  { name: "780×520 zoomed to 200 %", width: 390, height: 260, text: "", still: false },
];

async function sizeTo(page: Page, size: (typeof SIZES)[number]) {
  await page.setViewportSize({ width: size.width, height: size.height });
  await page.evaluate((text) => (document.documentElement.style.fontSize = text), size.text);
  await settled(page);
}

describe("every screen fits the window or scrolls to what it cuts off", () => {
  it.each(SCREENS)("$name", async ({ main, show }) => {
    const page = await show();
    const seen: Record<string, Measure> = {};
    for (const size of SIZES) {
      await sizeTo(page, size);
      seen[size.name] = await page.evaluate(measure);
    }
    const failures: Record<string, unknown> = {};
    for (const size of SIZES) {
      const m = seen[size.name];
      const wrong: string[] = [...m.unreachable];
      // At the default size nothing scrolls.
      if (size.still) wrong.push(...m.scrolling.map((s) => `${s.what} scrolls: ${s.scrollHeight} > ${s.clientHeight}`));
      // The main screen's header and footer stay in the window; only what is between them scrolls.
      if (main) {
        if (m.pinned.length !== 2) wrong.push(`header and footer: ${m.pinned.length} found`);
        wrong.push(...m.pinned.filter((p) => p.top < 0 || p.bottom > m.viewport.height).map((p) => `${p.what} out of the window: ${p.top}..${p.bottom}`));
        wrong.push(...m.scrolling.filter((s) => s.what === "document").map((s) => `the document scrolls: ${s.scrollHeight} > ${s.clientHeight}`));
      }
      if (wrong.length) failures[size.name] = wrong;
    }
    expect(failures).toEqual({});
    await page.context().close();
  });
});

describe("everything grows with the text", () => {
  // Boxes, icons and text at 200 % are twice what they are at the default size.
  it.each(["sign-in", "main screen", "the cooling reminder"])("%s", async (name) => {
    const page = await screen(name).show();
    const sizes = async () =>
      page.evaluate(() =>
        [...document.querySelectorAll("svg, button, input, h1, h2")].map((el) => {
          const r = el.getBoundingClientRect();
          return { what: `${el.tagName.toLowerCase()}.${el.getAttribute("class") ?? el.parentElement?.getAttribute("class") ?? ""}`, height: Math.round(r.height) };
        }),
      );
    await sizeTo(page, SIZES[0]);
    const before = await sizes();
    await sizeTo(page, SIZES[2]);
    const after = await sizes();
    expect(after.map((a, i) => (Math.abs(a.height - 2 * before[i].height) > 2 ? `${a.what}: ${before[i].height} → ${a.height}` : "")).filter(Boolean)).toEqual([]);
    await page.context().close();
  });
});

describe("axe finds nothing at WCAG 2.1 A/AA or in headings and landmarks", () => {
  it.each(SCREENS)("$name", async ({ show }) => {
    const page = await show();
    expect(await axeViolations(page)).toEqual([]);
    await page.context().close();
  });

  // The stand-in native side knows no set_start_at_login: the change is refused with its text.
  it("the uploads dialog with a refused start-at-login change, whose text can be copied", async () => {
    const page = await screen("the uploads dialog").show();
    await page.getByTestId("start-at-login").click({ force: true });
    const refusal = page.getByRole("dialog", { name: "Uploads" }).getByRole("alert");
    await refusal.waitFor();
    expect(await axeViolations(page)).toEqual([]);
    await refusal.click({ clickCount: 3 });
    expect((await page.evaluate(() => String(window.getSelection()))).trim()).toBe((await refusal.innerText()).trim());
    // Selecting it did not turn the switch again.
    await new Promise((r) => setTimeout(r, 300));
    expect((await page.evaluate(() => (window as unknown as { __calls: string[] }).__calls)).filter((c) => c === "set_start_at_login")).toHaveLength(1);
    await page.context().close();
  });
});

describe("what a screen reader finds on the main screen", () => {
  it("a banner, the main content and a footer, one first heading, a named timer, and the time left heard once while recording", async () => {
    const page = await screen("main screen").show();
    for (const role of ["banner", "main", "contentinfo"] as const) expect(await page.getByRole(role).count(), role).toBe(1);
    expect(await page.getByRole("heading", { level: 1 }).allInnerTexts()).toEqual(["Korvelle"]);
    expect(await page.getByRole("timer", { name: "Recording time" }).count()).toBe(1);
    await page.getByRole("button", { name: "Start recording" }).click();
    await page.getByRole("button", { name: "Stop recording" }).waitFor();
    await expect.poll(() => page.getByTestId("quota-countdown").innerText()).toMatch(/ left$/);
    const left = await page.getByTestId("quota-countdown").innerText();
    expect(await page.getByTestId("shift-card").innerText()).toBe(left);
    const heard = await page.locator("body").ariaSnapshot();
    expect(heard.split(left).length - 1, heard).toBe(1);
    await page.context().close();
  });

  it("with the screen permission refused, nothing reads Ready or shows the ready colour", async () => {
    const page = await screen("the screen permission refused").show();
    const label = page.getByTestId("status-label");
    expect(await label.innerText()).toMatch(/^Blocked$/i);
    const [colour, accent] = await label.evaluate((el) => [getComputedStyle(el).color, getComputedStyle(document.querySelector(".record-button--start")!).color]);
    expect(colour).not.toBe(accent);
    await page.context().close();
  });
});

// WCAG's contrast ratio of two sRGB colours.
function contrast(a: number[], b: number[]): number {
  const lum = ([r, g, b]: number[]) =>
    [r, g, b].map((c) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4)).reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100;
}

type Rect = { x: number; y: number; width: number; height: number };

// The page's pixels in each rectangle, as drawn (the screenshot decoded in a blank page).
async function pixels(page: Page, rects: Rect[]): Promise<number[][][]> {
  await settled(page);
  const png = (await page.screenshot()).toString("base64");
  const blank = await page.context().newPage();
  const answer = await blank.evaluate(
    async ([data, wanted]) => {
      const img = new Image();
      img.src = `data:image/png;base64,${data}`;
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = img.width;
      canvas.height = img.height;
      const g = canvas.getContext("2d")!;
      g.drawImage(img, 0, 0);
      return wanted.map((r) => {
        const d = g.getImageData(r.x, r.y, r.width, r.height).data;
        const out: number[][] = [];
        for (let i = 0; i < d.length; i += 4) out.push([d[i], d[i + 1], d[i + 2]]);
        return out;
      });
    },
    [png, rects] as const,
  );
  await blank.close();
  return answer;
}

const box = async (page: Page, selector: string) => (await page.locator(selector).first().boundingBox())!;

describe("what axe does not measure", () => {
  it("placeholders are 4.5:1 against their field, field borders 3:1 against the field and the page", async () => {
    const page = await open();
    await page.getByLabel("Email").evaluate((el) => (el as HTMLInputElement).blur());
    const input = await box(page, "#sign-in-email");
    const field = await box(page, ".field__box");
    const midY = Math.round(field.y + field.height / 2);
    const left = Math.round(field.x);
    const [fill, border, inside, outside] = await pixels(page, [
      // The empty end of the field, behind the placeholder.
      { x: Math.round(input.x + input.width) - 8, y: midY, width: 1, height: 1 },
      // The border where the box's side is straight, and either side of it.
      { x: left, y: midY, width: 1, height: 1 },
      { x: left + 4, y: midY, width: 1, height: 1 },
      { x: left - 4, y: midY, width: 1, height: 1 },
    ]);
    // The placeholder's colour laid over the field as drawn (its thin glyphs' own pixels
    // are blended with the field by anti-aliasing).
    const [rgb, alpha] = await page.locator("#sign-in-email").evaluate((el) => {
      const s = getComputedStyle(el, "::placeholder");
      const [r, g, b, a = 1] = (s.color.match(/[\d.]+/g) ?? []).map(Number);
      return [[r, g, b], a * Number(s.opacity)] as const;
    });
    const text = rgb.map((c, i) => c * alpha + fill[0][i] * (1 - alpha));
    expect({
      placeholder: contrast(text, fill[0]) >= 4.5 || contrast(text, fill[0]),
      borderInside: contrast(border[0], inside[0]) >= 3 || contrast(border[0], inside[0]),
      borderOutside: contrast(border[0], outside[0]) >= 3 || contrast(border[0], outside[0]),
    }).toEqual({ placeholder: true, borderInside: true, borderOutside: true });
    await page.context().close();
  });

  it("the switch's track when off is 3:1 against the dialog", async () => {
    const page = await open();
    await mainScreen(page);
    await page.getByRole("button", { name: "Uploads", exact: true }).click();
    const toggle = page.getByRole("switch");
    // Off once the stored preference has been read.
    await expect.poll(() => toggle.isChecked()).toBe(false);
    const track = await box(page, ".switch__track");
    const midY = Math.round(track.y + track.height / 2);
    const [off, panel] = await pixels(page, [
      // Right of the knob, which rests at the left end.
      { x: Math.round(track.x + track.width) - 5, y: midY, width: 1, height: 1 },
      { x: Math.round(track.x) - 4, y: midY, width: 1, height: 1 },
    ]);
    expect(contrast(off[0], panel[0])).toBeGreaterThanOrEqual(3);
    await page.context().close();
  });

  it("with reduced motion asked for, nothing moves: no entrance, no sliding bar, no blinking dot, no transition", async () => {
    const page = await open({ reducedMotion: "reduce", uploadJobs: [upload("uploading", 0)] });
    await mainScreen(page);
    await page.getByRole("button", { name: "Start recording" }).click();
    await page.getByRole("button", { name: "Stop recording" }).waitFor();
    const running = () => page.evaluate(() => document.getAnimations().map((a) => (a as CSSAnimation).animationName ?? (a as CSSTransition).transitionProperty));
    expect(await running()).toEqual([]);
    // The dot stays lit through the seconds it would dim.
    const dot = page.locator(".status-label__dot");
    const seen = new Set<string>();
    for (let i = 0; i < 6; i++) {
      seen.add(await dot.evaluate((el) => getComputedStyle(el).opacity));
      await new Promise((r) => setTimeout(r, 400));
    }
    expect([...seen]).toEqual(["1"]);
    await page.getByRole("button", { name: "Uploads", exact: true }).click();
    await page.getByTestId("upload-row").waitFor();
    await page.getByRole("switch").click({ force: true });
    expect(await running()).toEqual([]);
    await page.context().close();
  });

  it("error texts can be selected and copied", async () => {
    let page = await open();
    await signIn(page, "not her password");
    const alert = page.getByRole("alert");
    await alert.waitFor();
    await alert.click({ clickCount: 3 });
    expect((await page.evaluate(() => String(window.getSelection()))).trim()).toBe("Invalid email or password.");
    await page.context().close();

    page = await screen("a refused sign-in callback").show();
    const refusal = page.getByRole("status");
    await refusal.click({ clickCount: 3 });
    expect((await page.evaluate(() => String(window.getSelection()))).trim()).toBe((await refusal.innerText()).trim());
    await page.context().close();

    page = await screen("the screen permission refused").show();
    const hint = page.getByTestId("record-hint");
    await hint.click({ clickCount: 3 });
    expect((await page.evaluate(() => String(window.getSelection()))).trim()).toBe((await hint.innerText()).trim());
    await page.context().close();
  });
});
