// Crash recovery in the app: recordings a crashed Korvelle left behind are queued on a
// thread of their own, so the window answers at once while a leftover FFmpeg gets its
// seconds to end; and recovery takes only what Korvelle made. The manifests are planted
// in the data folder as a crashed run (or someone imitating one) leaves them.
import { type ChildProcess, execFileSync, spawn, spawnSync } from "node:child_process";
import { chmodSync, chownSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { buildSetting, connect, type Connected, invoke, type RunningApp, startApp, startXvfb, stopSession, waitFor, type Xvfb } from "./harness";

let xvfb: Xvfb;
let app: RunningApp;
let conn: Connected;
const strays: ChildProcess[] = [];

afterAll(async () => {
  for (const p of strays) if (p.exitCode === null && p.signalCode === null) p.kill("SIGKILL");
  await stopSession({ xvfb, app, conn });
});

const alive = (p: ChildProcess) => p.exitCode === null && p.signalCode === null;

// What the app reads to tell one process from a later holder of its id.
function identity(pid: number): string {
  const boot = readFileSync("/proc/sys/kernel/random/boot_id", "utf8").trim();
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return `${boot}:${stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]}`;
}

function cutSegment(path: string) {
  execFileSync("ffmpeg", ["-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-f", "matroska", path]);
}

describe("crash recovery at start-up", () => {
  it("answers at once while a leftover FFmpeg ends, and takes nothing Korvelle did not make", async () => {
    const home = mkdtempSync(join(tmpdir(), "korvelle-recovery-"));
    const tmp = join(home, "tmp");
    const manifests = join(home, "data", buildSetting("KORVELLE_BUNDLE_ID"), "recordings");
    mkdirSync(tmp, { recursive: true });
    mkdirSync(manifests, { recursive: true, mode: 0o700 });
    const gone = spawnSync("true").pid!;
    const plant = (capture: number, folder: string, capturePid: number, captureIdentity: string) =>
      writeFileSync(
        join(manifests, `${capture}.json`),
        JSON.stringify({
          captureId: capture, shiftId: null, serverRecordingId: null, startedAtMs: 1765800000000, segmentSeconds: 3600,
          segmentDir: folder, ownerPid: gone, ownerIdentity: "gone", capturePid, captureIdentity, lastQueuedIndex: -1, queuing: null, recoveryAttempts: {},
        }),
        { mode: 0o600 },
      );

    // 1: a folder named like Korvelle's that is not this user's private one, with a segment.
    const foreign = join(tmp, "korvelle-recordings-Fgn001");
    mkdirSync(foreign, { mode: 0o755 });
    chmodSync(foreign, 0o755);
    cutSegment(join(foreign, "korvelle-1000-000.mkv"));
    if (process.getuid?.() === 0) chownSync(foreign, 65534, 65534);
    plant(1000, foreign, gone, "gone");

    // 2: Korvelle's own folder, its "segment" a link to a private document, its
    // "FFmpeg" an unrelated program of the user's.
    const linked = join(tmp, "korvelle-recordings-Lnk001");
    mkdirSync(linked, { mode: 0o700 });
    const document = join(home, "private-document.txt");
    writeFileSync(document, "secret ".repeat(1000));
    symlinkSync(document, join(linked, "korvelle-2000-000.mp4"));
    const unrelated = spawn("sleep", ["600"], { stdio: "ignore" });
    strays.push(unrelated);
    plant(2000, linked, unrelated.pid!, identity(unrelated.pid!));

    // 3: a real crashed recording: one closed segment, and its FFmpeg still running (it
    // ignores its guard), which recovery gives ten seconds before it ends it.
    const crashed = join(tmp, "korvelle-recordings-Slow01");
    mkdirSync(crashed, { mode: 0o700 });
    cutSegment(join(crashed, "korvelle-3000-000.mkv"));
    const leftover = spawn("ffmpeg", ["-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "600", "-c:v", "libx264", "-preset", "ultrafast", "-f", "matroska", join(crashed, "korvelle-9-000.mkv")], { stdio: "ignore" });
    strays.push(leftover);
    await waitFor("the leftover FFmpeg to write", () => existsSync(join(crashed, "korvelle-9-000.mkv")) || undefined);
    plant(3000, crashed, leftover.pid!, identity(leftover.pid!));

    xvfb = await startXvfb();
    app = await startApp(xvfb.display, home);
    conn = await connect(app);
    // The window answers while recovery still waits for the leftover FFmpeg.
    expect(await invoke(conn.page, "pending_upload_count")).toEqual({ ok: true, value: 0 });
    expect(alive(leftover)).toBe(true);

    await waitFor("the crashed recording to be recovered", () => !existsSync(join(manifests, "3000.json")) || undefined);
    expect(alive(leftover), app.stderr()).toBe(false);
    expect(existsSync(join(manifests, "1000.json")) || existsSync(join(manifests, "2000.json"))).toBe(false);
    // Nothing was taken from the foreign folder or through the link; the unrelated program runs on.
    expect(existsSync(join(foreign, "korvelle-1000-000.mkv"))).toBe(true);
    expect(lstatSync(join(linked, "korvelle-2000-000.mp4")).isSymbolicLink()).toBe(true);
    expect(alive(unrelated)).toBe(true);
    // The crashed recording's closed segment, and nothing else.
    const jobs = await invoke(conn.page, "list_upload_jobs");
    expect((jobs.value as { segmentIndex: number }[]).map((j) => j.segmentIndex), app.stderr()).toEqual([0]);
    expect(app.stderr()).toContain(`The folder of an interrupted recording, ${foreign}, is not a private recordings folder Korvelle made; nothing was taken from it.`);
    expect(app.stderr()).toContain(`Process ${unrelated.pid}, named as the FFmpeg of an interrupted recording, is not Korvelle's FFmpeg; it was left alone.`);
  });
});
