// Day soak: a working day compressed. The real app (the test build cutting short
// segments) records through its own page, Start and Stop on the record button, against
// the service stand-in with tokens that live 20 seconds under strict rotation (a
// refresh token works once); the stand-in is stopped for a while twice (one Stop falls
// in an outage), realtime sockets are dropped, and the window regains focus now and
// then (an account reload each time). At the end every segment is on Drive once, under
// the recording it belongs to, every service session is closed, no refresh was
// refused and the user is still signed in.
//
// KORVELLE_SOAK_MINUTES sets the recording time (default 20); KORVELLE_SOAK_SEED the
// random seed (printed, so a run can be repeated).
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, expect, it } from "vitest";
import { buildDir, buildSetting, connect, type Connected, type Devservice, dom, invoke, type RunningApp, startApp, startDevservice, startXvfb, waitFor, type Xvfb } from "../e2e/harness";
import { seededRandom } from "./random";

const minutes = Number(process.env.KORVELLE_SOAK_MINUTES ?? 20);
const seed = Number(process.env.KORVELLE_SOAK_SEED ?? Date.now() % 1_000_000);
const bin = join(buildDir, "korvelle-short-segments");
const segmentSeconds = Number(buildSetting("KORVELLE_TEST_SEGMENT_SECONDS") || 12);
const bundleId = buildSetting("KORVELLE_BUNDLE_ID") || "app.korvelle.desktop";
const port = Number(new URL(buildSetting("KORVELLE_API_BASE") || "http://127.0.0.1:3000").port || 80);
const serviceArgs = ["--token-lifetime", "20", "--refresh-reuse", "0"];
const email = "dana.reyes@korvelle.test";
// An outage lasts a minute, less in a short run.
const outageMs = Math.min(60_000, (minutes * 60_000) / 6);

const { random, between } = seededRandom(seed);
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

let xvfb: Xvfb | undefined;
let service: Devservice | undefined;
let app: RunningApp | undefined;
let conn: Connected | undefined;
const home = mkdtempSync(join(tmpdir(), "korvelle-day-"));
mkdirSync(join(home, "tmp"), { recursive: true });

afterAll(async () => {
  await conn?.close();
  if (app && app.proc.exitCode === null && app.proc.signalCode === null) app.proc.kill("SIGKILL");
  xvfb?.stop();
  await service?.stop();
  service?.remove();
  rmSync(home, { recursive: true, force: true });
});

const post = (path: string) => fetch(service!.base + path, { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" }).catch(() => undefined);

interface ServiceRecording {
  id: string;
  kind: string;
  status: string;
  startedAt: string;
  segments?: Array<{ recordingId: string; segmentIndex: number; driveFileId: string | null; finalized: boolean }>;
}

it(`a compressed working day of ${minutes} min keeps every segment, closes every session and stays signed in`, async () => {
  console.log(`day soak: ${minutes} min, seed ${seed}, ${segmentSeconds} s segments, outages of ${Math.round(outageMs / 1000)} s`);
  xvfb = await startXvfb();
  service = await startDevservice(port, undefined, serviceArgs);
  app = await startApp(xvfb.display, home, { bin, env: { TZ: "UTC" } });
  conn = await connect(app);
  const page: Page = conn.page;
  await page.evaluate(() => localStorage.setItem("korvelle:cooling-fan-dismissed", "1"));
  await dom.type(page, "#sign-in-email", email);
  await dom.type(page, "#sign-in-password", "korvelle-dev-1");
  await dom.click(page, "button[type=submit]");
  await dom.waitFor(page, "[data-testid=main-screen]");

  const label = () => dom.text(page, "[data-testid=status-label]");
  const press = (name: string) => dom.click(page, `button[aria-label="${name}"]`).catch(() => {});
  const focus = () => page.evaluate(() => window.dispatchEvent(new Event("focus"))).catch(() => {});
  // The page's warnings about sessions and tokens, for the report.
  const warnings: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "warning" && /^\[(session|app)\]/.test(m.text())) warnings.push(m.text());
  });
  // The stand-in keeps its request log in memory: it is read before each stop.
  const refreshes: Array<{ status: number }> = [];
  const collectRefreshes = async () => {
    const { requests } = await service!.inspect<{ requests: Array<{ seq: number; path: string; status: number }> }>("/__inspect/requests");
    refreshes.push(...requests.filter((r) => r.path === "/api/desktop/auth/refresh"));
    await fetch(service!.base + "/__inspect/requests", { method: "DELETE" });
  };
  let up = true;
  const down = async () => {
    await collectRefreshes();
    await service!.stop();
    up = false;
  };
  const back = async () => {
    service = await startDevservice(port, service!.dataDir, serviceArgs);
    up = true;
  };

  // Our recordings: the service session the page opened, when it ran.
  const recordings: Array<{ id: string; fromMs: number; toMs: number }> = [];
  let current: { id: string; fromMs: number } | undefined;
  const problems: string[] = [];

  async function start() {
    await press("Start recording");
    const started = await waitFor("the recording to start", async () => ((await label()) === "Recording" ? true : undefined), 90_000).catch(() => false);
    if (!started) {
      problems.push(`a Start did not record: ${await dom.text(page, "[data-testid=status-note]")}`);
      return;
    }
    const id = await page.evaluate(() => sessionStorage.getItem("korvelle.recording.sessionId"));
    current = { id: id ?? "?", fromMs: Date.now() };
  }
  async function stop() {
    if (!current) return;
    await press("Stop recording");
    await waitFor("the recording to stop", async () => ((await label()) !== "Recording" ? true : undefined), 60_000).catch(() => problems.push("a Stop did not stop"));
    recordings.push({ ...current, toMs: Date.now() });
    current = undefined;
  }

  const end = Date.now() + minutes * 60_000;
  const outages = [0.25, 0.65].map((f) => Date.now() + f * minutes * 60_000);
  let stoppedInOutage = false;
  let lastDrop = Date.now();
  while (Date.now() < end) {
    if (!current) await start();
    // Record a while, with focus changes (account reloads) every few seconds.
    const until = Math.min(end, Date.now() + between(20_000, 75_000));
    while (Date.now() < until) {
      await sleep(between(3_000, 12_000));
      await focus();
      if (Date.now() - lastDrop > 120_000) {
        await post("/__control/realtime/drop");
        lastDrop = Date.now();
      }
      if (up && outages.length && Date.now() >= outages[0]) {
        outages.shift();
        await down();
        // The first outage takes a Stop; the second passes while recording.
        if (!stoppedInOutage) {
          await sleep(between(2_000, 5_000));
          await stop();
          stoppedInOutage = true;
        }
        await sleep(outageMs);
        await back();
        await focus();
      }
    }
    await stop();
    await sleep(between(2_000, 8_000));
  }

  // The queue drains and the page ends what it still has to.
  await focus();
  const drained = await waitFor(
    "the queue to drain",
    async () => {
      await focus();
      const count = await invoke(page, "pending_upload_count");
      return count.ok && count.value === 0 ? true : undefined;
    },
    300_000,
  ).catch(() => false);
  await sleep(3_000);

  const results: Array<[string, boolean, string?]> = [];
  const check = (name: string, ok: boolean, detail?: string) => results.push([name, ok, detail]);
  check("every Start recorded and every Stop stopped", problems.length === 0, problems.join("; "));
  check("a Stop fell in an outage", stoppedInOutage);
  check("the queue drained", drained === true);

  const { recordings: onService } = await service!.inspect<{ recordings: ServiceRecording[] }>("/__inspect/recordings");
  const { files } = await service!.inspect<{ files: Array<{ id: string; recordingId: string }> }>("/__inspect/drive");
  const byId = new Map(onService.map((r) => [r.id, r]));
  const open = onService.filter((r) => r.kind === "session" && r.status === "open");
  check("every service session closed", open.length === 0, open.map((r) => r.id).join(", "));

  let segments = 0;
  for (const [n, r] of recordings.entries()) {
    const session = byId.get(r.id);
    if (!session) {
      check(`recording ${n + 1} has its service session`, false, r.id);
      continue;
    }
    const segs = session.segments ?? [];
    const indices = segs.map((s) => s.segmentIndex).sort((a, b) => a - b);
    const full = Math.floor((r.toMs - r.fromMs) / (segmentSeconds * 1000));
    check(`recording ${n + 1}: segments 0..${indices.length - 1} once each`, indices.every((v, i) => v === i), indices.join(","));
    check(`recording ${n + 1}: at least its ${full} whole segments`, indices.length >= full, `${indices.length} found`);
    check(`recording ${n + 1}: every segment on Drive, finalized`, segs.every((s) => s.driveFileId && s.finalized));
    // Each segment started while its own recording ran.
    const outside = segs.filter((s) => {
      const t = Date.parse(`${byId.get(s.recordingId)?.startedAt ?? ""}Z`);
      // (The recorder starts a moment before the button reads Recording.)
      return !(t >= r.fromMs - 30_000 && t <= r.toMs + 5_000);
    });
    check(`recording ${n + 1}: every segment under the recording it belongs to`, outside.length === 0, outside.map((s) => s.segmentIndex).join(","));
    segments += segs.length;
  }
  check("no Drive file beyond the recorded segments", files.length === segments, `${files.length} files, ${segments} segments`);

  await collectRefreshes();
  const refused = refreshes.filter((r) => r.status !== 200);
  const pageRefused = warnings.filter((w) => w.includes("refresh refused"));
  check(
    "no refresh refused",
    refused.length === 0,
    `${refused.length} of ${refreshes.length} refused, ${pageRefused.length} of them the page's (${pageRefused.filter((w) => w.includes("went on")).length} went on with the native side's newer pair)`,
  );
  check("still signed in", (await dom.text(page, "[data-testid=main-screen]")) !== null && existsSync(join(home, "data", bundleId, "desktop-session.json")));

  const failed = results.filter(([, ok]) => !ok);
  for (const [name, , detail] of failed) console.log(`FAILED ${name}${detail ? ` (${detail})` : ""}`);
  console.log(`day soak: ${recordings.length} recordings, ${segments} segments, ${refreshes.length} refreshes`);
  console.log(`${results.length - failed.length} passed, ${failed.length} failed`);
  expect(failed.map(([name, , detail]) => `${name}${detail ? ` (${detail})` : ""}`)).toEqual([]);
});
