// Kill soak: the real app (the test build cutting short segments) records under a
// private Xvfb against the service stand-in and is killed with SIGKILL at random
// moments — while FFmpeg captures, while a segment is remuxed and queued, while
// uploads run, while a restart recovers — and started again each time. At the end
// every segment FFmpeg closed is on the stand-in's Drive exactly once with the bytes
// Korvelle queued, no job folder, manifest or segment file is left, no FFmpeg runs, and
// nothing Korvelle wrote holds a token or the password outside the session file.
//
// KORVELLE_SOAK_KILLS sets the number of kills (default 5); KORVELLE_SOAK_SEED the
// random seed (printed, so a failing run can be repeated).
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, expect, it } from "vitest";
import { buildDir, buildSetting, connect, type Connected, type Devservice, invoke, type RunningApp, startApp, startDevservice, startXvfb, waitFor, type Xvfb } from "../e2e/harness";
import { findSecrets } from "../e2e/secrets";
import { seededRandom } from "./random";

const kills = Number(process.env.KORVELLE_SOAK_KILLS ?? 5);
const seed = Number(process.env.KORVELLE_SOAK_SEED ?? Date.now() % 1_000_000);
const bin = join(buildDir, "korvelle-short-segments");
const segmentSeconds = Number(buildSetting("KORVELLE_TEST_SEGMENT_SECONDS") || 12);
const email = "dana.reyes@korvelle.test";
const password = "korvelle-dev-1";
const bundleId = buildSetting("KORVELLE_BUNDLE_ID") || "app.korvelle.desktop";

const { random, between } = seededRandom(seed);
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

let xvfb: Xvfb | undefined;
let service: Devservice | undefined;
let app: RunningApp | undefined;
let conn: Connected | undefined;
const home = mkdtempSync(join(tmpdir(), "korvelle-soak-"));
const segmentsDir = join(home, "tmp");
mkdirSync(segmentsDir, { recursive: true });
const dataDir = join(home, "data", bundleId);
const stderrs: Record<string, string> = {};
let runs = 0;

afterAll(async () => {
  await conn?.close();
  if (app && app.proc.exitCode === null && app.proc.signalCode === null) app.proc.kill("SIGKILL");
  xvfb?.stop();
  await service?.stop();
  service?.remove();
  rmSync(home, { recursive: true, force: true });
});

async function api<T>(path: string, init: RequestInit & { token?: string } = {}): Promise<T> {
  const headers: Record<string, string> = { "content-type": "application/json" };
  if (init.token) headers.authorization = `Bearer ${init.token}`;
  const r = await fetch(service!.base + path, { ...init, headers });
  const body = await r.json();
  if (!r.ok) throw new Error(`${path}: ${r.status} ${JSON.stringify(body)}`);
  return body as T;
}

// Starts the app on the same home and hands it the session, as the page would.
async function launch(tokens: { accessToken: string; refreshToken: string }) {
  runs += 1;
  app = await startApp(xvfb!.display, home, { bin, env: { TMPDIR: segmentsDir, TZ: "UTC" } });
  const run = app;
  run.proc.stderr!.on("data", () => (stderrs[`stderr of run ${runs}`] = run.stderr()));
  conn = await connect(run);
  const set = await invoke(conn.page, "set_upload_session", { apiBase: service!.base, ...tokens });
  expect(set.ok, JSON.stringify(set.value)).toBe(true);
}

async function kill() {
  const run = app!;
  run.proc.kill("SIGKILL");
  await run.exited;
  stderrs[`stderr of run ${runs}`] = run.stderr();
  await conn?.close();
  conn = undefined;
}

// SHA-256 of every queued segment file seen, by job id, taken while it waits.
const queuedSha = new Map<string, string>();
function watchQueue() {
  const pending = join(dataDir, "pending");
  let dirs: string[] = [];
  try {
    dirs = readdirSync(pending);
  } catch {
    return;
  }
  for (const id of dirs) {
    if (queuedSha.has(id) || !existsSync(join(pending, id, "job.json"))) continue;
    try {
      queuedSha.set(id, createHash("sha256").update(readFileSync(join(pending, id, "recording.mp4"))).digest("hex"));
    } catch {
      // uploaded and gone meanwhile
    }
  }
}

function ffmpegOfThisRun(): string[] {
  const out = execFileSync("ps", ["-eo", "pid=,args="], { encoding: "utf8" });
  return out.split("\n").filter((l) => l.includes("ffmpeg") && l.includes(segmentsDir));
}

it(`survives ${kills} kills with every segment on Drive once`, async () => {
  console.log(`kill soak: ${kills} kills, seed ${seed}, ${segmentSeconds} s segments`);
  xvfb = await startXvfb();
  service = await startDevservice();
  const login = await api<{ accessToken: string; refreshToken: string }>("/api/desktop/auth/login", {
    method: "POST",
    body: JSON.stringify({ email, password }),
  });
  const tokens = { accessToken: login.accessToken, refreshToken: login.refreshToken };
  const watcher = setInterval(watchQueue, 100);

  // Each recording: its start and how long it surely ran (until its stop or the kill).
  const recordings: Array<{ startedAtMs: number; ranMs: number }> = [];
  let openSession: string | undefined;
  let recording: { startedAtMs: number; since: number } | undefined;

  async function startRecording() {
    if (openSession) {
      // What the page does with a session a crashed run left open.
      await api("/api/desktop/recordings/session-end", { method: "POST", token: tokens.accessToken, body: JSON.stringify({ recordingId: openSession, mode: "release" }) });
      openSession = undefined;
    }
    const startedAtMs = Date.now();
    const session = await api<{ recording: { id: string } }>("/api/desktop/recordings/session-start", {
      method: "POST",
      token: tokens.accessToken,
      body: JSON.stringify({ shiftId: "shift_daily_anytime", startedAt: new Date(startedAtMs).toISOString() }),
    });
    openSession = session.recording.id;
    const started = await invoke(conn!.page, "start_native_recording", {
      shiftId: "shift_daily_anytime",
      serverRecordingId: session.recording.id,
      startedAtMs,
      preset: { width: 320, height: 180, fps: 5, crf: 30 },
      allowIdleRecording: true,
    });
    expect(started.ok, JSON.stringify(started.value)).toBe(true);
    recording = { startedAtMs, since: Date.now() };
  }

  function endRecording() {
    if (recording) recordings.push({ startedAtMs: recording.startedAtMs, ranMs: Date.now() - recording.since });
    recording = undefined;
  }

  await launch(tokens);
  for (let k = 0; k < kills; k++) {
    // Moments: mostly while recording (capture, a segment cut, remux and queueing at the
    // boundaries, uploads of earlier segments), sometimes after a stop while uploads run,
    // sometimes right after a restart while recovery and the first uploads run.
    const kind = random();
    if (kind < 0.65) {
      if (!recording) await startRecording();
      await sleep(between(1_000, 2.5 * segmentSeconds * 1000));
    } else if (kind < 0.85) {
      if (!recording) await startRecording();
      await sleep(between(2_000, 1.5 * segmentSeconds * 1000));
      const stopped = await invoke(conn!.page, "stop_native_recording");
      expect(stopped.ok, JSON.stringify(stopped.value)).toBe(true);
      endRecording();
      await sleep(between(0, 3_000));
    } else {
      await sleep(between(0, 1_500));
    }
    endRecording();
    console.log(`kill ${k + 1}/${kills} after run ${runs}`);
    await kill();
    await launch(tokens);
  }
  // A last short recording ended normally, then the queue is left to drain.
  await startRecording();
  await sleep(between(2_000, segmentSeconds * 1000));
  const stopped = await invoke(conn!.page, "stop_native_recording");
  expect(stopped.ok, JSON.stringify(stopped.value)).toBe(true);
  endRecording();
  await api("/api/desktop/recordings/session-end", { method: "POST", token: tokens.accessToken, body: JSON.stringify({ recordingId: openSession, mode: "release" }) });

  const drained = await waitFor(
    "the queue to drain",
    async () => {
      const count = await invoke(conn!.page, "pending_upload_count");
      return count.ok && count.value === 0 && (!existsSync(join(dataDir, "pending")) || readdirSync(join(dataDir, "pending")).length === 0) ? true : undefined;
    },
    240_000,
  ).catch(() => false);
  clearInterval(watcher);
  stderrs[`stderr of run ${runs}`] = app!.stderr();

  // The checks, each counted.
  const results: Array<[string, boolean, string?]> = [];
  const check = (name: string, ok: boolean, detail?: string) => results.push([name, ok, detail]);
  check("the queue drained", drained === true);
  const pendingLeft = existsSync(join(dataDir, "pending")) ? readdirSync(join(dataDir, "pending")) : [];
  check("no job folder left", pendingLeft.length === 0, pendingLeft.join(", "));
  const manifestsLeft = existsSync(join(dataDir, "recordings")) ? readdirSync(join(dataDir, "recordings")) : [];
  check("no manifest left", manifestsLeft.length === 0, manifestsLeft.join(", "));
  const segmentFiles = readdirSync(segmentsDir, { recursive: true }).map(String).filter((f) => /korvelle-\d+-\d+\.(mkv|mp4)$/.test(f));
  check("no segment file left", segmentFiles.length === 0, segmentFiles.join(", "));
  check("no FFmpeg running", ffmpegOfThisRun().length === 0, ffmpegOfThisRun().join("; "));

  const { recordings: onService } = await api<{
    recordings: Array<{ id: string; segmentIndex: number | null; startedAt: string; desktopJobId: string | null; driveFileId: string | null; finalized: boolean }>;
  }>("/__inspect/recordings");
  const { files } = await api<{ files: Array<{ id: string; sha256: string; recordingId: string }> }>("/__inspect/drive");
  const fileById = new Map(files.map((f) => [f.id, f]));
  const iso = (ms: number) => new Date(ms).toISOString().slice(0, 19);
  let segmentsExpected = 0;
  for (const [n, r] of recordings.entries()) {
    // Every segment the recording surely completed, then the partial one after it if
    // FFmpeg got to write it: each exactly once, finalized, with a Drive file.
    const full = Math.floor(r.ranMs / (segmentSeconds * 1000));
    let i = 0;
    for (; ; i++) {
      const startedAt = iso(r.startedAtMs + i * segmentSeconds * 1000);
      const matches = onService.filter((s) => s.segmentIndex === i && s.startedAt === startedAt && s.driveFileId);
      if (matches.length === 0 && i >= full) break;
      check(`recording ${n + 1} segment ${i} on Drive exactly once`, matches.length === 1, `${matches.length} found`);
      check(`recording ${n + 1} segment ${i} finalized`, matches.length > 0 && matches.every((s) => s.finalized));
      if (matches.length === 0) break;
    }
    segmentsExpected += i;
  }
  const finalized = onService.filter((s) => s.driveFileId && s.finalized);
  check("no Drive file beyond the recorded segments", files.length === segmentsExpected && finalized.length === segmentsExpected, `${files.length} files, ${finalized.length} finalized, ${segmentsExpected} segments`);
  // (Equal bytes prove nothing here: segments of a still screen can be identical.)
  const fileIds = finalized.map((s) => s.driveFileId!);
  check("each Drive file is one recording's", new Set(fileIds).size === fileIds.length && fileIds.every((id) => fileById.has(id)));
  let compared = 0;
  for (const s of finalized) {
    const ours = s.desktopJobId ? queuedSha.get(s.desktopJobId) : undefined;
    if (!ours) continue;
    compared += 1;
    check(`job ${s.desktopJobId} has equal SHA-256 on Drive`, fileById.get(s.driveFileId!)?.sha256 === ours);
  }
  check("queued files compared with Drive", compared > 0, `${compared} compared`);

  const secrets = findSecrets({ "access token": tokens.accessToken, "refresh token": tokens.refreshToken, password }, [home], stderrs);
  check("no token or password outside the session file", secrets.length === 0, secrets.map((s) => `${s.secret} in ${s.where}`).join("; "));

  const failed = results.filter(([, ok]) => !ok);
  for (const [name, , detail] of failed) console.log(`FAILED ${name}${detail ? ` (${detail})` : ""}`);
  console.log(`kill soak: ${recordings.length} recordings, ${segmentsExpected} segments, ${runs} runs, ${compared} SHA-256 compared`);
  console.log(`${results.length - failed.length} passed, ${failed.length} failed`);
  expect(failed.map(([name, , detail]) => `${name}${detail ? ` (${detail})` : ""}`)).toEqual([]);
});
