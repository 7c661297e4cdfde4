// The app on the desktop: one instance per machine, and a recording that stops by
// itself when the screen saver blanks the display or the desktop locks the screen.
// Runs in the test run's private network namespace (scripts/test), where the
// single-instance port 127.0.0.1:47831 belongs to these tests alone.
import { type ChildProcess, execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildDir, type Connected, invoke, nextEvent, type RunningApp, startApp, startSession, startXvfb, stopSession, waitFor, x11WindowBin, type Xvfb } from "./harness";

let xvfb: Xvfb;
let app: RunningApp;
let conn: Connected;
let bus: ChildProcess;
let busAddress = "";
let saver: ChildProcess;
const work = mkdtempSync(join(tmpdir(), "korvelle-desktop-"));
const saverState = join(work, "screensaver-active");

const exitOf = (a: RunningApp, ms = 60_000) =>
  Promise.race([a.exited, new Promise((r) => setTimeout(() => r("still running"), ms))]);

// A private session bus with a stand-in of the desktop's screen saver on it.
async function startBus() {
  bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1", "--nopidfile"], { stdio: ["ignore", "pipe", "inherit"] });
  busAddress = await new Promise<string>((res) => bus.stdout!.once("data", (d) => res(d.toString().trim())));
  writeFileSync(saverState, "0");
  saver = spawn(join(buildDir, "screensaver-standin"), [saverState], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress },
    stdio: ["ignore", "pipe", "inherit"],
  });
  await new Promise<void>((res) => saver.stdout!.once("data", () => res()));
}

beforeAll(async () => {
  await startBus();
});

afterAll(async () => {
  await stopSession({ xvfb, app, conn });
  saver?.kill();
  bus?.kill();
  rmSync(work, { recursive: true, force: true });
});

const windowState = () => {
  try {
    return execFileSync(x11WindowBin, ["state", "Korvelle"], { env: { ...process.env, DISPLAY: xvfb.display } }).toString().trim();
  } catch {
    return "missing";
  }
};

describe("one instance per machine", () => {
  it("a launch while another program holds the port says so and fails", async () => {
    const display = await startXvfb();
    const held: Server = createServer();
    await new Promise<void>((res) => held.listen(47831, "127.0.0.1", () => res()));
    try {
      const refused = await startApp(display.display);
      expect(await exitOf(refused)).toEqual({ code: 1, signal: null });
      expect(refused.stderr()).toMatch(/Korvelle could not start: another program \(.+, process \d+\) holds 127\.0\.0\.1:47831/);
      rmSync(refused.dataHome, { recursive: true, force: true });
    } finally {
      await new Promise((r) => held.close(r));
      display.stop();
    }
    ({ xvfb, app, conn } = await startSession({ DBUS_SESSION_BUS_ADDRESS: busAddress }));
  });

  it("each later launch shows the first window and exits with status 0", async () => {
    execFileSync(x11WindowBin, ["close", "Korvelle"], { env: { ...process.env, DISPLAY: xvfb.display } });
    await waitFor("the window to hide", () => windowState() === "unmapped" || undefined);
    const later = await Promise.all([0, 1, 2].map(() => startApp(xvfb.display)));
    for (const l of later) {
      expect(await exitOf(l)).toEqual({ code: 0, signal: null });
      rmSync(l.dataHome, { recursive: true, force: true });
    }
    await waitFor("the window to come back", () => windowState() === "viewable" || undefined);
    expect(app.proc.exitCode).toBeNull();
  });
});

describe("idle stop", () => {
  async function record() {
    const started = await invoke(conn.page, "start_native_recording", {
      startedAtMs: Date.now(),
      preset: { width: 640, height: 360, fps: 5, crf: 30 },
      allowIdleRecording: false,
    });
    expect(started.ok, JSON.stringify(started.value)).toBe(true);
  }

  it("the X screen saver blanking the display stops the recording and queues it", async () => {
    const stopped = nextEvent(conn.page, "recording://idle-stop");
    await record();
    await new Promise((r) => setTimeout(r, 2500));
    expect(await invoke(conn.page, "is_native_recording_active")).toEqual({ ok: true, value: true });
    execFileSync("xset", ["s", "activate"], { env: { ...process.env, DISPLAY: xvfb.display } });
    expect(await stopped).toEqual({ reason: "display_off", segmentsQueued: 1 });
    expect(await invoke(conn.page, "is_native_recording_active")).toEqual({ ok: true, value: false });
    expect(await invoke(conn.page, "pending_upload_count")).toEqual({ ok: true, value: 1 });
    execFileSync("xset", ["s", "reset"], { env: { ...process.env, DISPLAY: xvfb.display } });
  });

  it("the desktop's screen saver reporting a lock on the session bus stops it as screen_locked", async () => {
    const stopped = nextEvent(conn.page, "recording://idle-stop");
    await record();
    await new Promise((r) => setTimeout(r, 2500));
    writeFileSync(saverState, "1");
    expect(await stopped).toEqual({ reason: "screen_locked", segmentsQueued: 1 });
    expect(await invoke(conn.page, "pending_upload_count")).toEqual({ ok: true, value: 2 });
    writeFileSync(saverState, "0");
  });
});
