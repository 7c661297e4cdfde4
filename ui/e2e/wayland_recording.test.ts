// Recording a Wayland desktop with real parts: the app on a headless GNOME desktop
// (mutter, the desktop portal with GNOME's back end, PipeWire) asks the portal for the
// screen, the user answers its real dialog, and the segments reach the stand-in's Drive.
import { execFileSync, spawnSync } from "node:child_process";
import { readdirSync, rmSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Connected, type Devservice, invoke, type RunningApp, recordingsFolder, startDevservice, startSessionOn, stopSession, waitFor } from "./harness";
import { pipewireObjects, startWaylandDesktop, type WaylandDesktop } from "./wayland_desktop";

let desktop: WaylandDesktop;
let app: RunningApp;
let conn: Connected;
let service: Devservice;
let tokens: { accessToken: string; refreshToken: string };

const preset = { width: 640, height: 360, fps: 5, crf: 30 };

async function api<T>(path: string, init: RequestInit & { token?: string } = {}): Promise<T> {
  const headers: Record<string, string> = { "content-type": "application/json" };
  if (init.token) headers.authorization = `Bearer ${init.token}`;
  const r = await fetch(service.base + path, { ...init, headers });
  const body = await r.json();
  if (!r.ok) throw new Error(`${path}: ${r.status} ${JSON.stringify(body)}`);
  return body as T;
}

async function serviceSession(): Promise<string> {
  const s = await api<{ recording: { id: string } }>("/api/desktop/recordings/session-start", {
    method: "POST",
    token: tokens.accessToken,
    body: JSON.stringify({ shiftId: "shift_daily_anytime", startedAt: new Date().toISOString() }),
  });
  return s.recording.id;
}

async function endServiceSession(id: string): Promise<void> {
  await api(`/api/desktop/recordings/session-end`, {
    method: "POST",
    token: tokens.accessToken,
    body: JSON.stringify({ recordingId: id, mode: "release" }),
  }).catch(() => undefined);
}

function start(recordingId: string) {
  return invoke(conn.page, "start_native_recording", {
    shiftId: "shift_daily_anytime",
    serverRecordingId: recordingId,
    startedAtMs: Date.now(),
    preset,
    allowIdleRecording: true,
  });
}

// A start whose screen the user shares in the desktop's dialog.
async function startSharing(recordingId: string): Promise<void> {
  const starting = start(recordingId);
  await desktop.answerShareDialog("share");
  const started = await starting;
  expect(started.ok, `${JSON.stringify(started.value)}\n${app.stderr()}`).toBe(true);
}

// Resolves with the payload of the next `name` event the page receives.
function nextEvent(name: string): Promise<unknown> {
  return conn.page.evaluate(
    (n) =>
      new Promise((resolve) => {
        const bridge = (window as unknown as { __KORVELLE__: { listen(e: string, h: (p: unknown) => void): () => void } }).__KORVELLE__;
        const off = bridge.listen(n, (payload) => {
          off();
          resolve(payload ?? null);
        });
      }),
    name,
  );
}

function tokenFile(): string | undefined {
  const data = join(app.dataHome, "data");
  for (const dir of readdirSync(data)) {
    const candidate = join(data, dir, "screen-cast-token");
    try {
      statSync(candidate);
      return candidate;
    } catch {
      // not here
    }
  }
  return undefined;
}

// The picture size and the frames per second of a segment on the stand-in's Drive.
function probe(path: string): { size: string; fps: number; seconds: number } {
  const out = execFileSync("ffprobe", ["-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=width,height,nb_read_frames:format=duration", "-of", "json", path], {
    encoding: "utf8",
  });
  const info = JSON.parse(out) as { streams: Array<{ width: number; height: number; nb_read_frames: string }>; format: { duration: string } };
  const seconds = Number(info.format.duration);
  return { size: `${info.streams[0].width}x${info.streams[0].height}`, fps: Number(info.streams[0].nb_read_frames) / seconds, seconds };
}

// The colour of one pixel of the desktop's monitor as [r, g, b].
async function pixel(x: number, y: number): Promise<number[]> {
  const shot = join(desktop.dir, "pixel.png");
  await desktop.screenshot(shot);
  const out = execFileSync("ffmpeg", ["-loglevel", "error", "-i", shot, "-vf", `crop=1:1:${x}:${y}`, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]);
  return [...out.subarray(0, 3)];
}

// Whether a video's picture stays the same all along, inside the recording frame's
// pulsing edge (FFmpeg's freeze detection, which allows for the encoder's noise).
function frozenThroughout(path: string): boolean {
  const out = spawnSync("ffmpeg", ["-hide_banner", "-i", path, "-vf", "crop=iw-80:ih-80,freezedetect=n=-50dB:d=1", "-f", "null", "-"], {
    encoding: "utf8",
  }).stderr;
  return out.includes("freeze_start: 0") && !out.includes("freeze_end");
}

async function driveFilesOf(recordingId: string): Promise<string[]> {
  const { recordings } = await api<{ recordings: Array<{ id: string; segments?: Array<{ driveFileId: string | null; finalized: boolean }> }> }>("/__inspect/recordings");
  const segments = recordings.find((r) => r.id === recordingId)?.segments ?? [];
  const { files } = await api<{ files: Array<{ id: string; path: string }> }>("/__inspect/drive");
  return segments.filter((s) => s.finalized && s.driveFileId).map((s) => files.find((f) => f.id === s.driveFileId)!.path);
}

async function allUploaded(): Promise<void> {
  await waitFor("every segment uploaded", async () => {
    const pending = await invoke(conn.page, "pending_upload_count");
    return pending.ok && pending.value === 0 ? true : undefined;
  }, 90_000);
}

function ffmpegChildren(): string {
  try {
    return execFileSync("pgrep", ["-P", String(app.proc.pid), "-a"], { encoding: "utf8" });
  } catch {
    return "";
  }
}

// A full-screen picture that shows a number: eight columns, the number's bits, the
// highest on the left, white for 1. `count` is FFmpeg's expression for it (N: the
// picture's index in the graph).
function counterPicture(rate: number, count: string, after = ""): string {
  const bit = "floor(X*8/W)";
  return `color=c=black:size=320x180:rate=${rate},format=gray,geq=lum='255*mod(floor((${count})/pow(2,7-${bit})),2)'${after}`;
}

// The numbers a recording shows, one per frame, read back with FFmpeg from a strip across
// the picture near its foot (below the app's window, clear of the frame's edge).
function countsIn(path: string): number[] {
  const out = execFileSync("ffmpeg", ["-loglevel", "error", "-i", path, "-vf", "crop=iw:16:0:ih*7/8,scale=8:1:flags=area,format=gray", "-f", "rawvideo", "-"], {
    maxBuffer: 1 << 26,
  });
  const counts: number[] = [];
  for (let i = 0; i + 8 <= out.length; i += 8) counts.push([...out.subarray(i, i + 8)].reduce((n, v) => n * 2 + (v >= 128 ? 1 : 0), 0));
  return counts;
}

// The counts' runs: [count, frames] for each stretch of frames showing the same one.
function runs(counts: number[]): [number, number][] {
  const out: [number, number][] = [];
  for (const c of counts) {
    const last = out.at(-1);
    if (last && last[0] === c) last[1]++;
    else out.push([c, 1]);
  }
  return out;
}

beforeAll(async () => {
  service = await startDevservice();
  desktop = await startWaylandDesktop();
  ({ app, conn } = await startSessionOn(desktop));
  tokens = await api("/api/desktop/auth/login", {
    method: "POST",
    body: JSON.stringify({ email: "dana.reyes@korvelle.test", password: "korvelle-dev-1" }),
  });
  expect(await invoke(conn.page, "set_upload_session", { apiBase: service.base, ...tokens })).toEqual({ ok: true, value: null });
}, 120_000);

afterAll(async () => {
  await stopSession({ app, conn } as Parameters<typeof stopSession>[0]).catch(() => undefined);
  await desktop?.stop();
  await service?.stop();
  service?.remove();
});

describe("recording a Wayland desktop through the portal", () => {
  it("asks once, records twice at the preset's size and rate, and each segment reaches Drive", async () => {
    expect(await invoke(conn.page, "check_screen_permission")).toEqual({ ok: true, value: true });

    // The first recording: the desktop's dialog asks which screen to share. The screen
    // stays still throughout.
    const first = await serviceSession();
    await startSharing(first);
    await new Promise((r) => setTimeout(r, 5000));
    expect((await invoke(conn.page, "stop_native_recording")).ok).toBe(true);
    await endServiceSession(first);

    const token = tokenFile();
    expect(token, "the portal's restore token is kept").toBeDefined();
    expect(statSync(token!).mode & 0o777).toBe(0o600);

    // The second: the kept token shares the same screen without asking; it moves.
    await desktop.startMotion();
    const second = await serviceSession();
    const again = await start(second);
    expect(again.ok, JSON.stringify(again.value)).toBe(true);
    // The frame (through XWayland) is drawn along the screen's edges.
    await waitFor("the green frame at the left edge", async () => {
      const [r, g, b] = await pixel(2, 360);
      return g > 150 && g > r + 60 && g > b + 60 ? true : undefined;
    }, 15_000);
    await new Promise((r) => setTimeout(r, 4000));
    expect((await invoke(conn.page, "stop_native_recording")).ok).toBe(true);
    await desktop.stopMotion();
    await endServiceSession(second);
    expect(desktop.dialogsAnswered).toBe(1);

    await allUploaded();
    for (const id of [first, second]) {
      const files = await driveFilesOf(id);
      expect(files.length, `segments of ${id} on Drive`).toBeGreaterThanOrEqual(1);
      const { size, fps, seconds } = probe(files[0]);
      expect(size).toBe("640x360");
      expect(seconds).toBeGreaterThan(3);
      expect(fps).toBeGreaterThan(4);
      expect(fps).toBeLessThan(6);
      // The still screen gives one picture throughout; the moving one keeps changing.
      expect(frozenThroughout(files[0])).toBe(id === first);
    }
  }, 180_000);

  it("a cancelled choice is refused with a clear text and leaves nothing behind", async () => {
    rmSync(tokenFile()!, { force: true }); // the dialog asks again
    const folder = await recordingsFolder(app);
    const before = readdirSync(folder).sort();
    const id = await serviceSession();
    const starting = start(id);
    await desktop.answerShareDialog("cancel");
    expect(await starting).toEqual({
      ok: false,
      value: "Recording did not start: sharing the screen was cancelled. Press Start again and choose the screen to share.",
    });
    await endServiceSession(id);
    expect(await invoke(conn.page, "is_native_recording_active")).toEqual({ ok: true, value: false });
    expect(ffmpegChildren()).not.toMatch(/ffmpeg/);
    expect(readdirSync(folder).sort()).toEqual(before);
  }, 120_000);

  it("a cast the desktop ends stops the recording as an unexpected stop, and what was captured is queued", async () => {
    const id = await serviceSession();
    await startSharing(id);
    await new Promise((r) => setTimeout(r, 3000));
    const stopped = nextEvent("recording://stopped");
    const queued = nextEvent("recording://segment-queued");
    await desktop.restartPortalBackEnd();
    await waitFor("recording://stopped", () => Promise.race([stopped.then(() => true), new Promise<undefined>((r) => setTimeout(r, 300))]), 20_000);
    // The page answers the event with a stop, as for any unexpected stop; what FFmpeg
    // wrote is queued.
    await invoke(conn.page, "stop_native_recording");
    expect(await invoke(conn.page, "is_native_recording_active")).toEqual({ ok: true, value: false });
    await waitFor("the segment queued", () => Promise.race([queued.then(() => true), new Promise<undefined>((r) => setTimeout(r, 300))]), 20_000);
    await endServiceSession(id);
    await allUploaded();
    const files = await driveFilesOf(id);
    expect(files.length).toBeGreaterThanOrEqual(1);
    expect(probe(files[0]).size).toBe("640x360");
    expect(ffmpegChildren()).not.toMatch(/ffmpeg/);
  }, 120_000);

  // A screen that changes faster than the preset's rate, then one that changes twice in
  // quick succession and rests: each recorded frame shows the screen as it was at most a
  // frame's interval before, and the last picture before a rest is the one recorded.
  it("records the newest picture at each frame, and the last one before a rest", async () => {
    // The screen is chosen before the pictures show: the dialog and the window focused
    // after it would cover them.
    if (!tokenFile()) {
      const id = await serviceSession();
      await startSharing(id);
      expect((await invoke(conn.page, "stop_native_recording")).ok).toBe(true);
      await endServiceSession(id);
    }
    const record = async (source: string, ms: number, during?: () => Promise<void>, everyPicture = false) => {
      await desktop.startMotion({ source, fullScreen: true, everyPicture });
      const id = await serviceSession();
      const started = await start(id);
      expect(started.ok, `${JSON.stringify(started.value)}\n${app.stderr()}`).toBe(true);
      await new Promise((r) => setTimeout(r, 1000)); // past the start
      await during?.();
      await new Promise((r) => setTimeout(r, ms));
      expect((await invoke(conn.page, "stop_native_recording")).ok).toBe(true);
      await desktop.stopMotion();
      await endServiceSession(id);
      return id;
    };

    // Ten changes a second against the preset's five frames. The desktop is asked for a
    // twentieth more pictures than the preset keeps, and settles on that.
    let formats: { own?: Record<string, unknown>; desktop?: Record<string, unknown> } = {};
    const moving = await record(counterPicture(10, "N"), 3000, async () => {
      const nodes = await pipewireObjects(desktop.env, "Node");
      const own = nodes.find((n) => n.props["media.name"] === "Korvelle screen recording");
      expect(own, JSON.stringify(nodes.map((n) => n.props))).toBeDefined();
      // The desktop's node is the one linked into Korvelle's.
      const link = (await pipewireObjects(desktop.env, "Link")).find((l) => Number(l.props["link.input.node"]) === own!.id);
      const source = nodes.find((n) => n.id === Number(link?.props["link.output.node"]));
      formats = { own: own!.params.Format?.[0], desktop: source?.params.Format?.[0] };
    });
    // Two changes 40 ms apart, then a second's rest, over and over; the count after the
    // pair's first picture is odd, after its second even. Each picture shows, even late
    // (the moving counter instead keeps its time: its count is the time).
    const pairs = await record(counterPicture(2, "N+1", ",settb=1/1000,setpts='(floor(N/2)+0.04*mod(N,2))/TB'"), 5000, undefined, true);
    await allUploaded();

    const [movingFile] = await driveFilesOf(moving);
    const counts = countsIn(movingFile);
    expect(counts.length).toBeGreaterThan(15);
    // Each frame a newer picture; at 10 changes a second against 5 frames, two counts on.
    const steps = counts.slice(1).map((c, i) => (c - counts[i] + 256) % 256);
    const repeats = steps.filter((d) => d === 0).length;
    // How far each frame lags the counter, over the recording (one picture interval of
    // the preset at most, plus the delivery's own jitter).
    let count = counts[0];
    const lags = steps.map((d, i) => ((count += d), (i + 1) / 5 - count / 10));
    const spread = Math.max(...lags) - Math.min(...lags);
    console.log(`moving counter: ${counts.length} frames, ${repeats} repeated (${((100 * repeats) / steps.length).toFixed(1)} %), lag spread ${spread.toFixed(2)} s; ${JSON.stringify(counts)}`);
    console.log(`negotiated formats: ${JSON.stringify(formats)}`);
    const [pairsFile] = await driveFilesOf(pairs);
    const pairRuns = runs(countsIn(pairsFile));
    console.log(`quick pairs: ${JSON.stringify(pairRuns)}`);

    // A desktop short of CPU sends fewer pictures than frames whatever it is asked for
    // (4.3-4.7 a second measured with the machine's two cores loaded about 3 times over);
    // with more to spare, a frame seldom finds none new.
    expect(repeats / steps.length, JSON.stringify(counts)).toBeLessThanOrEqual(0.15);
    expect(spread, JSON.stringify(counts)).toBeLessThan(0.4);
    // Both ends of the cast settled on a twentieth over the preset's rate.
    for (const format of [formats.own, formats.desktop]) {
      const rate = format?.maxFramerate as { num: number; denom: number } | undefined;
      expect(rate && rate.num / rate.denom, JSON.stringify(formats)).toBeCloseTo(preset.fps * 1.05, 6);
    }

    const rests = pairRuns.slice(1, -1).filter(([, frames]) => frames >= 3);
    expect(rests.length, JSON.stringify(pairRuns)).toBeGreaterThanOrEqual(3);
    // A first picture is gone within two frames (the desktop, held to the preset's rate,
    // sends the second one a frame's interval after it); every rest shows the second.
    expect(pairRuns.filter(([c, frames]) => c % 2 === 1 && frames > 2), JSON.stringify(pairRuns)).toEqual([]);
    expect(rests.every(([c]) => c % 2 === 0), JSON.stringify(pairRuns)).toBe(true);
  }, 180_000);

  // Last: it ends the app.
  it("a quit while the desktop asks which screen does not wait for the choice", async () => {
    rmSync(tokenFile()!, { force: true });
    const id = await serviceSession();
    void start(id).catch(() => undefined);
    await new Promise((r) => setTimeout(r, 2000)); // the dialog is up, nobody answers
    await conn.close();
    const asked = Date.now();
    app.proc.kill("SIGTERM");
    const result = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r("still running"), 20_000))]);
    expect(result).toEqual({ code: 0, signal: null });
    expect(Date.now() - asked).toBeLessThan(10_000); // the quit would otherwise wait 30 s for the start
    await endServiceSession(id);
  }, 60_000);
});
