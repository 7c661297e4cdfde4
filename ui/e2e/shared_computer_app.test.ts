// One office computer, two employees, a service that rotates refresh tokens strictly (a
// refresh token works once), inside the real app against the stand-in: a recording
// queued by one account never goes into the other's, a sign-out leaves no account data
// and no open session behind, and a start after the access token expired signs nobody
// out, however the upload worker's and the page's refreshes meet.
import { existsSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { connect, type Connected, type Devservice, dom, invoke, type RunningApp, signInOnPage, signOutOnPage, startApp, startBuiltInDevservice, startXvfb, stopSession, waitFor, waitUploadQueueEmpty, type Xvfb } from "./harness";

const DANA = { email: "dana.reyes@korvelle.test", password: "korvelle-dev-1", name: "Dana" };
const ERIN = { email: "erin.okafor@korvelle.test", password: "korvelle-dev-2", name: "Erin" };
const SERVICE_ARGS = ["--refresh-reuse", "0"];
const REFRESH = "/api/desktop/auth/refresh";

let xvfb: Xvfb;
let service: Devservice;
let app: RunningApp | undefined;
let conn: Connected | undefined;
let page: Page;

interface ServiceRecording {
  id: string;
  account: string;
  kind: string;
  status: string;
  finalized: boolean;
  driveFileId: string | null;
  segments?: Array<{ recordingId: string; finalized: boolean; driveFileId: string | null }>;
}
interface SeenRequest {
  seq: number;
  method: string;
  path: string;
  status: number;
  outcome: string;
}
const recordings = async () => (await service.inspect<{ recordings: ServiceRecording[] }>("/__inspect/recordings")).recordings;
const requestsSince = async (seq: number) => (await service.inspect<{ requests: SeenRequest[] }>(`/__inspect/requests?since=${seq}`)).requests;
const lastSeq = async () => (await requestsSince(0)).at(-1)?.seq ?? 0;
const driveFiles = async () => (await service.inspect<{ files: Array<{ recordingId: string }> }>("/__inspect/drive")).files;
const text = (selector: string) => dom.text(page, selector);
const press = (name: "Start recording" | "Stop recording") => dom.click(page, `button[aria-label="${name}"]`);

const signIn = (who: typeof DANA) => signInOnPage(page, who.email, who.password);
const signOut = () => signOutOnPage(page);

// Every value the page keeps in its storage, as one text.
const pageStorage = () =>
  page.evaluate(() => {
    const all: string[] = [];
    for (const s of [localStorage, sessionStorage]) for (let i = 0; i < s.length; i++) all.push(`${s.key(i)}=${s.getItem(s.key(i)!)}`);
    return all.join("\n");
  });

// A short recording whose end the service does not hear of: Start online, Stop while the
// service is down, so the segment waits in the queue and the session stays to be ended.
async function recordWhileTheServiceGoesDown() {
  await press("Start recording");
  await dom.waitFor(page, "[data-testid=status-label]", "Recording", 60_000);
  await new Promise((r) => setTimeout(r, 2500));
  await service.stop();
  await press("Stop recording");
  await dom.waitFor(page, "[data-testid=status-label]", "Ready", 60_000);
  await waitFor("the segment in the queue", async () => ((await text("[data-testid=pending-badge]")) ? true : undefined), 30_000);
}

const startService = async (dataDir?: string) => (service = await startBuiltInDevservice(dataDir, SERVICE_ARGS));

beforeAll(async () => {
  xvfb = await startXvfb();
  await startService();
  app = await startApp(xvfb.display);
  conn = await connect(app);
  page = conn.page;
  await page.evaluate(() => localStorage.setItem("korvelle:cooling-fan-dismissed", "1"));
});

afterAll(async () => {
  await stopSession({ conn, app, service, xvfb });
});

describe("one computer, two accounts", () => {
  it("Dana's queued recording waits untouched while Erin is signed in, and goes into Dana's account when she is back", async () => {
    await signIn(DANA);
    await recordWhileTheServiceGoesDown();

    // Signed out while the service is down: the question says what is left behind.
    const question = await signOut();
    expect(question).toContain("could not be closed on the service");
    expect(question).toContain("will wait on this computer and upload when you sign in again.");
    expect(question).toContain("Uploads are still in progress. Sign out anyway?");
    const kept = await pageStorage();
    for (const trace of [DANA.name, "Reyes", DANA.email]) expect(kept).not.toContain(trace);

    await startService(service.dataDir);
    const before = await lastSeq();
    await signIn(ERIN);
    expect(await text("[data-testid=pending-badge]")).toBeNull();
    expect(await invoke(page, "other_accounts_upload_count")).toEqual({ ok: true, value: 1 });
    expect(await invoke(page, "list_upload_jobs")).toEqual({ ok: true, value: [] });
    // Worker passes run meanwhile (the sign-in woke one; a focus asks for more).
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await new Promise((r) => setTimeout(r, 6000));
    const erinsRequests = (await requestsSince(before)).map((r) => `${r.method} ${r.path}`);
    expect(erinsRequests.filter((r) => /register-segment|upload-session|finalize|\/stage|PUT /.test(r))).toEqual([]);
    expect((await recordings()).filter((r) => r.account === ERIN.email)).toEqual([]);
    expect(await driveFiles()).toEqual([]);

    expect(await signOut()).toBeNull(); // Erin has nothing waiting
    await signIn(DANA);
    await waitUploadQueueEmpty(page, "Dana's upload", 120_000);
    const all = await recordings();
    expect(all.every((r) => r.account === DANA.email)).toBe(true);
    const segments = all.flatMap((r) => r.segments ?? []);
    expect(segments.length).toBeGreaterThan(0);
    expect(segments.every((s) => s.finalized && s.driveFileId)).toBe(true);
    const danas = new Set(all.map((r) => r.id));
    const files = await driveFiles();
    expect(files.length).toBe(segments.length);
    expect(files.every((f) => danas.has(f.recordingId))).toBe(true);
    // The session Dana could not close is closed now that she is back.
    await waitFor("the kept session to be ended", async () => (all.length && (await recordings()).filter((r) => r.kind === "session" && r.status === "open").length === 0 ? true : undefined), 30_000);
  }, 400_000);

  it("a start after the access token expired, the worker refreshing first and slowly, the page reloading meanwhile: nobody is signed out and no refresh token is sent twice", async () => {
    // Dana is signed in; a clip waits in the queue when the app quits for the night.
    await recordWhileTheServiceGoesDown();
    app!.proc.kill("SIGTERM");
    await app!.exited;
    await conn!.close();

    await startService(service.dataDir);
    await service.control("/__control/expire-access-tokens", {});
    await service.control("/__control/faults", { kind: "delay", path: `^${REFRESH}$`, delayMs: 6000 });
    const before = await lastSeq();
    app = await startApp(xvfb.display, app!.dataHome);
    conn = await connect(app);
    page = conn.page;
    await dom.waitFor(page, "[data-testid=main-screen]", undefined, 60_000);
    await new Promise((r) => setTimeout(r, 1500));
    await page.reload(); // mid-refresh
    await dom.waitFor(page, "[data-testid=main-screen]", undefined, 60_000);
    await waitUploadQueueEmpty(page, "the queued clip to upload", 120_000);
    await fetch(`${service.base}/__control/faults`, { method: "DELETE" });

    expect(await text("#sign-in-email")).toBeNull();
    const refreshes = (await requestsSince(before)).filter((r) => r.path === REFRESH);
    expect(refreshes.length).toBeGreaterThan(0);
    expect(refreshes.filter((r) => r.status !== 200)).toEqual([]);
    // The pair on disk is the one that works now.
    const file = join(app.dataHome, "data", "app.korvelle.desktop", "desktop-session.json");
    expect(existsSync(file)).toBe(true);
    const stored = (await invoke(page, "load_desktop_session")) as { value: { accessToken: string } };
    const me = await fetch(`${service.base}/api/desktop/me`, { headers: { Authorization: `Bearer ${stored.value.accessToken}` } });
    expect(me.status).toBe(200);
  }, 400_000);

  it("Dana signs out with her recording running: Erin's sign-in stops it, her screen is not recorded into it, and it goes into Dana's account when she is back", async () => {
    if ((await text("[data-testid=main-screen]")) !== null) await signOut();
    await signIn(DANA);
    await press("Start recording");
    await dom.waitFor(page, "[data-testid=status-label]", "Recording", 60_000);
    await new Promise((r) => setTimeout(r, 2500));
    await signOut();
    // Signing out alone leaves it running, as for the same account coming back.
    expect(await invoke(page, "is_native_recording_active")).toEqual({ ok: true, value: true });

    await signIn(ERIN);
    expect(await invoke(page, "is_native_recording_active")).toEqual({ ok: true, value: false });
    await dom.waitFor(page, "[data-testid=status-label]", "Ready", 30_000);
    expect(await text("[data-testid=pending-badge]")).toBeNull();
    expect(await invoke(page, "list_upload_jobs")).toEqual({ ok: true, value: [] });
    expect(((await invoke(page, "other_accounts_upload_count")) as { value: number }).value).toBeGreaterThan(0);
    expect((await recordings()).filter((r) => r.account === ERIN.email)).toEqual([]);

    expect(await signOut()).toBeNull();
    await signIn(DANA);
    await waitUploadQueueEmpty(page, "Dana's upload", 120_000);
    const all = await recordings();
    expect(all.every((r) => r.account === DANA.email)).toBe(true);
    const files = await driveFiles();
    const danas = new Set(all.map((r) => r.id));
    expect(files.length).toBeGreaterThan(0);
    expect(files.every((f) => danas.has(f.recordingId))).toBe(true);
    // Her recording's session, left open when Erin's sign-in stopped it, is closed by her own tokens.
    await waitFor("Dana's session to be ended", async () => ((await recordings()).filter((r) => r.kind === "session" && r.status === "open").length === 0 ? true : undefined), 30_000);
  }, 400_000);
});
