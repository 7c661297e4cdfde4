// The main screen inside the real app under Xvfb: the cooling reminder, a signed-in start
// from the cached account view, a recording
// started and stopped with the record button (the real FFmpeg, the upload queue and the
// stand-in's Drive), a page reload in the middle of a recording, an idle stop when the
// display blanks, and the time limit.
// With KORVELLE_DOCS_SCREENSHOTS=1 it also refreshes the main-screen pictures in docs/.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { connect, type Connected, type Devservice, dom, invoke, root, type RunningApp, startApp, startBuiltInDevservice, startXvfb, stopSession, waitFor, type Xvfb } from "./harness";

const DANA = "dana.reyes@korvelle.test";
const screenshots = process.env.KORVELLE_DOCS_SCREENSHOTS === "1";

let xvfb: Xvfb;
let service: Devservice;
let app: RunningApp | undefined;
let conn: Connected | undefined;
let page: Page;


interface Recording {
  id: string;
  kind: string;
  status: string;
  segments?: Array<{ driveFileId: string | null; finalized: boolean }>;
}
const sessions = async () => (await service.inspect<{ recordings: Recording[] }>("/__inspect/recordings")).recordings.filter((r) => r.kind === "session");

const text = (selector: string) => dom.text(page, selector);
const note = () => text("[data-testid=status-note]");
const timerSeconds = async () => {
  const [h, m, s] = ((await text("[data-testid=timer]")) ?? "0:0:0").split(":").map(Number);
  return h * 3600 + m * 60 + s;
};
async function waitText(selector: string, want: string | RegExp, timeout = 30_000): Promise<string> {
  const end = Date.now() + timeout;
  let last: string | null = null;
  for (;;) {
    last = await text(selector);
    if (last !== null && (typeof want === "string" ? last === want : want.test(last))) return last;
    if (Date.now() > end) throw new Error(`${selector} reads ${JSON.stringify(last)}, not ${want}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
const press = (name: "Start recording" | "Stop recording") => dom.click(page, `button[aria-label="${name}"]`);

// Every text that `selector` shows, in order, from now on.
async function recordTexts(selector: string) {
  const key = `__seen_${selector.replace(/\W/g, "_")}`;
  await page.evaluate(
    ([s, k]) => {
      const w = window as unknown as Record<string, string[]>;
      w[k] = [];
      new MutationObserver(() => {
        const t = document.querySelector(s)?.textContent ?? "";
        if (t && w[k][w[k].length - 1] !== t) w[k].push(t);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    },
    [selector, key],
  );
  return () => page.evaluate((k) => (window as unknown as Record<string, string[]>)[k], key);
}
// Every status note the page shows, in order, from now on.
const recordNotes = () => recordTexts("[data-testid=status-note]");

// Upload events replace the note once the worker picks the segment up, so the notes
// seen so far are what counts.
const waitNote = (notes: () => Promise<string[]>, want: string, timeout = 60_000) =>
  waitFor(`the note ${want}`, async () => ((await notes()).includes(want) ? true : undefined), timeout);

async function shot(name: string) {
  if (screenshots) await page.screenshot({ path: join(root, "docs", name) });
}

beforeAll(async () => {
  xvfb = await startXvfb();
  service = await startBuiltInDevservice();
  app = await startApp(xvfb.display);
  conn = await connect(app);
  page = conn.page;
});

afterAll(async () => {
  await stopSession({ conn, app, service, xvfb });
});

describe("main screen in the app", () => {
  it("signs in to the main screen with the cooling reminder: OK after 5 s, remembered when ticked", async () => {
    await dom.type(page, "#sign-in-email", DANA);
    await dom.type(page, "#sign-in-password", "korvelle-dev-1");
    await dom.click(page, "button[type=submit]");
    await dom.waitFor(page, "[data-testid=main-screen]");
    await dom.waitFor(page, "#cooling-title", "Laptop cooling reminder");
    const ok = ".cooling__panel button";
    expect(await text(".cooling__countdown")).toMatch(/^Please read — OK in [45]s$/);
    expect(await page.evaluate((s) => (document.querySelector(s) as HTMLButtonElement).disabled, ok)).toBe(true);
    await dom.click(page, ".cooling__check input");
    await waitText(".cooling__countdown", "You can dismiss this when ready.", 8000);
    expect(await page.evaluate((s) => (document.querySelector(s) as HTMLButtonElement).disabled, ok)).toBe(false);
    await dom.click(page, ok);
    await page.waitForFunction(() => !document.querySelector("#cooling-title"));
    expect(await page.evaluate(() => localStorage.getItem("korvelle:cooling-fan-dismissed"))).toBe("1");
    await waitText("[data-testid=shift-card]", /left for today/);
    expect(await text("[data-testid=status-label]")).toBe("Ready");
    expect(await text("[data-testid=record-hint]")).toBe("Tap to start screen recording");
    await page.reload();
    await dom.waitFor(page, "[data-testid=main-screen]");
    await waitText("[data-testid=shift-card]", /left for today/);
    expect(await text("#cooling-title")).toBeNull();
    await shot("main-ready.png");
  });

  it("a signed-in start shows the last account view at once, Updating… with Start off until the service answers", async () => {
    await service.control("/__control/faults", { kind: "delay", path: "^/api/desktop/me$", delayMs: 4000 });
    try {
      await page.reload();
      await dom.waitFor(page, "[data-testid=main-screen]");
      expect(await text("[data-testid=status-label]")).toBe("Updating…");
      expect(await page.getAttribute('button[aria-label="Start recording"]', "aria-disabled")).toBe("true");
      expect(await text("[data-testid=shift-card]")).toMatch(/left for today/);
      expect(await page.getAttribute("[data-testid=status-label]", "aria-live")).toBe("polite");
      await waitText("[data-testid=status-label]", "Ready", 15_000);
      expect(await page.getAttribute('button[aria-label="Start recording"]', "aria-disabled")).toBeNull();
    } finally {
      await fetch(`${service.base}/__control/faults`, { method: "DELETE" });
    }
  });

  it("Start, the timer counts, Stop: the segment reaches Drive unchanged and the service session is released", async () => {
    // Keep the segment in the queue until asked, to read it before it is sent.
    expect((await invoke(page, "set_upload_preferences", { autoUpload: false })).ok).toBe(true);
    const notes = await recordNotes();
    await press("Start recording");
    await waitText("[data-testid=status-label]", "Recording", 60_000);
    expect(await invoke(page, "is_native_recording_active")).toEqual({ ok: true, value: true });
    const [open] = (await sessions()).filter((s) => s.status === "open");
    expect(open).toBeDefined();
    expect(await page.evaluate(() => sessionStorage.getItem("korvelle.recording.sessionId"))).toBe(open.id);
    await waitFor("the timer to pass 3 s", async () => ((await timerSeconds()) >= 3 ? true : undefined), 15_000);
    expect(await text("[data-testid=record-hint]")).toBe("Tap to stop");
    await shot("main-recording.png");

    await press("Stop recording");
    await waitText("[data-testid=status-note]", "Recording saved — it waits in Uploads until you upload it.", 60_000);
    expect(await notes()).not.toContain("Nothing was saved — the recording was too short or capture failed.");
    expect(await text("[data-testid=timer]")).toBe("00:00:00");
    expect((await sessions()).find((s) => s.id === open.id)?.status).toBe("released");
    expect(await page.evaluate(() => sessionStorage.getItem("korvelle.recording.sessionId"))).toBeNull();
    await waitText("[data-testid=pending-badge]", "1");

    // The queued file, as it lies in the queue.
    const pendingDir = join(app!.dataHome, "data", "app.korvelle.desktop", "pending");
    const [jobId] = readdirSync(pendingDir);
    const sha = createHash("sha256").update(readFileSync(join(pendingDir, jobId, "recording.mp4"))).digest("hex");

    // The uploads dialog shows it ready; "Upload now" sends it to Drive.
    await dom.click(page, 'button[aria-haspopup="dialog"]');
    await dom.waitFor(page, ".uploads__section", "Ready");
    expect(await text(".job__status")).toBe("Ready to upload");
    expect(await text(".uploads__all")).toBe("Upload all (1)");
    await shot("main-uploads.png");
    const statuses = await recordTexts(".job__status");
    await dom.click(page, ".job__button");
    // A finished job leaves the queue, so its row goes once the list is read again.
    await waitFor("the row to read Saved to Drive", async () => ((await statuses()).includes("Saved to Drive") ? true : undefined), 90_000);
    await waitFor("the badge to go", async () => ((await text("[data-testid=pending-badge]")) === null ? true : undefined), 30_000);
    const drive = await service.inspect<{ files: Array<{ sha256: string; recordingId: string }> }>("/__inspect/drive");
    expect(drive.files.map((f) => f.sha256)).toContain(sha);
    await dom.click(page, 'button[aria-label="Close"]');
    expect((await invoke(page, "set_upload_preferences", { autoUpload: true })).ok).toBe(true);
  });

  it("a page reload while recording keeps the timer; Stop ends the same service session", async () => {
    await press("Start recording");
    await waitText("[data-testid=status-label]", "Recording", 60_000);
    const [open] = (await sessions()).filter((s) => s.status === "open");
    await waitFor("the timer to pass 3 s", async () => ((await timerSeconds()) >= 3 ? true : undefined), 15_000);
    await page.reload();
    await dom.waitFor(page, "[data-testid=main-screen]");
    await waitText("[data-testid=status-label]", "Recording", 15_000);
    expect(await timerSeconds()).toBeGreaterThanOrEqual(3);
    expect((await sessions()).find((s) => s.id === open.id)?.status).toBe("open");
    const notes = await recordNotes();
    await press("Stop recording");
    await waitNote(notes, "Recording saved — uploading in the background.");
    expect((await sessions()).find((s) => s.id === open.id)?.status).toBe("released");
    expect((await sessions()).filter((s) => s.status === "open")).toEqual([]);
  });

  it("the display blanking while recording stops it: the page says why and the service session is released", async () => {
    await press("Start recording");
    await waitText("[data-testid=status-label]", "Recording", 60_000);
    const [open] = (await sessions()).filter((s) => s.status === "open");
    await waitFor("the timer to pass 2 s", async () => ((await timerSeconds()) >= 2 ? true : undefined), 15_000);
    const notes = await recordNotes();
    const xset = (...args: string[]) => execFileSync("xset", args, { env: { ...process.env, DISPLAY: xvfb.display } });
    xset("s", "activate");
    try {
      await waitNote(notes, "Recording stopped — display turned off (idle). Saved and queued for upload.");
    } finally {
      xset("s", "reset");
    }
    expect(await invoke(page, "is_native_recording_active")).toEqual({ ok: true, value: false });
    expect(await text("[data-testid=timer]")).toBe("00:00:00");
    expect((await sessions()).find((s) => s.id === open.id)?.status).toBe("released");
    expect(await page.evaluate(() => sessionStorage.getItem("korvelle.recording.sessionId"))).toBeNull();
  });

  it("stops by itself at the time limit the service gives", async () => {
    await service.control("/__control/account", {
      email: DANA,
      patch: { shifts: [{ id: "shift_all_day", days: "daily", startTime: "00:00", endTime: "23:59", hours: 8 }], quota: { remainingSeconds: 15 } },
    });
    await page.reload();
    await dom.waitFor(page, "[data-testid=main-screen]");
    await waitText("[data-testid=shift-card]", "1 min left for today");
    const notes = await recordNotes();
    await press("Start recording");
    await waitText("[data-testid=status-label]", "Recording", 60_000);
    expect(await text("[data-testid=quota-countdown]")).toMatch(/^1 min left$/);
    await waitNote(notes, "Recording saved — uploading in the background.");
    expect(await notes()).toContain("Recording limit reached for this shift.");
    expect((await sessions()).filter((s) => s.status === "open")).toEqual([]);
    await service.control("/__control/account", { email: DANA, patch: { shifts: [{ id: "shift_daily_anytime", days: "daily", isAnytime: true, hours: 8, breakMinutes: 30 }], quota: { remainingSeconds: null } } });
  });
});
