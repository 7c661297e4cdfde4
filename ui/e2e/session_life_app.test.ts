// Sessions through a working day's accidents, inside the real app against the stand-in
// with strict token rotation (a refresh token works once): a Stop while the service is
// down, and a sign-out while a token refresh is under way.
import { existsSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { connect, type Connected, type Devservice, dom, invoke, type RunningApp, signInOnPage, startApp, startBuiltInDevservice, startXvfb, stopSession, waitFor, waitUploadQueueEmpty, type Xvfb } from "./harness";

const DANA = "dana.reyes@korvelle.test";
const SERVICE_ARGS = ["--refresh-reuse", "0"];

let xvfb: Xvfb;
let service: Devservice;
let app: RunningApp | undefined;
let conn: Connected | undefined;
let page: Page;

const sessions = async () =>
  (await service.inspect<{ recordings: Array<{ id: string; kind: string; status: string }> }>("/__inspect/recordings")).recordings.filter((r) => r.kind === "session");
const statusOf = async (id: string) => (await sessions()).find((s) => s.id === id)?.status;

const text = (selector: string) => dom.text(page, selector);
const press = (name: "Start recording" | "Stop recording") => dom.click(page, `button[aria-label="${name}"]`);
const focusWindow = () => page.evaluate(() => window.dispatchEvent(new Event("focus")));
const sessionFile = () => join(app!.dataHome, "data", "app.korvelle.desktop", "desktop-session.json");

// Every status note the page shows, in order, from now on.
async function recordNotes() {
  await page.evaluate(() => {
    const w = window as unknown as { __notes: string[] };
    w.__notes = [];
    new MutationObserver(() => {
      const t = document.querySelector("[data-testid=status-note]")?.textContent ?? "";
      if (t && w.__notes[w.__notes.length - 1] !== t) w.__notes.push(t);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  return () => page.evaluate(() => (window as unknown as { __notes: string[] }).__notes);
}
const waitNote = (notes: () => Promise<string[]>, want: string, timeout = 60_000) =>
  waitFor(`the note ${want}`, async () => ((await notes()).includes(want) ? true : undefined), timeout);

beforeAll(async () => {
  xvfb = await startXvfb();
  service = await startBuiltInDevservice(undefined, SERVICE_ARGS);
  app = await startApp(xvfb.display);
  conn = await connect(app);
  page = conn.page;
  await page.evaluate(() => localStorage.setItem("korvelle:cooling-fan-dismissed", "1"));
  await signInOnPage(page, DANA, "korvelle-dev-1");
});

afterAll(async () => {
  await stopSession({ conn, app, service, xvfb });
});

describe("sessions through an outage and a sign-out", () => {
  it("a Stop while the service is down: its session is ended once the service is back, and the next Start records", async () => {
    await press("Start recording");
    await dom.waitFor(page, "[data-testid=status-label]", "Recording", 60_000);
    const [open] = (await sessions()).filter((s) => s.status === "open");
    expect(open).toBeDefined();
    await new Promise((r) => setTimeout(r, 2500));

    await service.stop();
    const notes = await recordNotes();
    await press("Stop recording");
    await waitNote(notes, "Recording saved — uploading in the background.");

    service = await startBuiltInDevservice(service.dataDir, SERVICE_ARGS);
    expect(await statusOf(open.id)).toBe("open");
    await focusWindow();
    await waitFor("the session to be ended", async () => ((await statusOf(open.id)) === "released" ? true : undefined), 30_000);

    await press("Start recording");
    await dom.waitFor(page, "[data-testid=status-label]", "Recording", 60_000);
    expect(await notes()).not.toContainEqual(expect.stringMatching(/still open/));
    const later = await recordNotes();
    await press("Stop recording");
    await waitNote(later, "Recording saved — uploading in the background.");
    expect((await sessions()).filter((s) => s.status === "open")).toEqual([]);
  });

  it("sign-out while a token refresh is under way: the late answer puts no tokens back", async () => {
    await waitUploadQueueEmpty(page, "the uploads to finish", 90_000);
    // What the page sends to the native side from here on.
    await page.evaluate(() => {
      const w = window as unknown as { __KORVELLE__: { invoke(c: string, a?: unknown): Promise<unknown> }; __sent: string[] };
      const invokeNative = w.__KORVELLE__.invoke.bind(w.__KORVELLE__);
      w.__sent = [];
      w.__KORVELLE__.invoke = (c, a) => (w.__sent.push(c), invokeNative(c, a));
    });
    await service.control("/__control/faults", { kind: "delay", path: "^/api/desktop/auth/refresh$", delayMs: 3000 });
    await service.control("/__control/expire-access-tokens", {});
    await focusWindow(); // the account reload meets the expired token and refreshes
    await new Promise((r) => setTimeout(r, 800));
    await dom.click(page, "[data-testid=sign-out]");
    await dom.waitFor(page, "#sign-in-email");
    const sentAtSignOut = await page.evaluate(() => (window as unknown as { __sent: string[] }).__sent.length);
    // The delayed refresh answers meanwhile.
    await new Promise((r) => setTimeout(r, 4000));
    const sent = await page.evaluate(() => (window as unknown as { __sent: string[] }).__sent);
    expect(sent.slice(sentAtSignOut).filter((c) => c === "store_desktop_session" || c === "set_upload_session")).toEqual([]);
    expect(existsSync(sessionFile())).toBe(false);
    expect(await invoke(page, "load_desktop_session")).toEqual({ ok: true, value: null });
    expect(await text("#sign-in-email")).not.toBeNull();
    await fetch(`${service.base}/__control/faults`, { method: "DELETE" });
  });
});
