// The app on the desktop: one instance per machine, and a recording that stops by
// itself when the screen saver blanks the display or the desktop locks the screen.
// Runs in the test run's private network namespace (scripts/test), where the
// single-instance port 127.0.0.1:47831 belongs to these tests alone.
import { type ChildProcess, execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createConnection, createServer, type Server } from "node:net";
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
  await startSaver("/org/freedesktop/ScreenSaver");
}

// (Re)starts the screen saver's stand-in, serving its object at `path` under the name
// `service`.
async function startSaver(path: string, service = "org.freedesktop.ScreenSaver") {
  if (saver && saver.exitCode === null) {
    const gone = new Promise((r) => saver.once("exit", r));
    saver.kill();
    await gone;
  }
  writeFileSync(saverState, "0");
  saver = spawn(join(buildDir, "screensaver-standin"), [saverState, path, service], {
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
  });

  it.runIf(process.getuid?.() === 0)("a launch while another user's program holds the port says so and fails", async () => {
    const display = await startXvfb();
    // Its owner is another user, so which program it is cannot be read.
    const held = spawn(process.execPath, ["-e", "require('net').createServer().listen(47831, '127.0.0.1', () => console.log('ready'))"], {
      uid: 65534,
      gid: 65534,
      stdio: ["ignore", "pipe", "inherit"],
    });
    try {
      await new Promise<void>((res) => held.stdout!.once("data", () => res()));
      const refused = await startApp(display.display);
      expect(await exitOf(refused)).toEqual({ code: 1, signal: null });
      expect(refused.stderr()).toContain("Korvelle could not start: another user's program holds its port 47831.\n");
      rmSync(refused.dataHome, { recursive: true, force: true });
    } finally {
      held.kill("SIGKILL");
      await new Promise((r) => held.once("exit", r));
      display.stop();
    }
  });

  it("each later launch shows the first window and exits with status 0", async () => {
    ({ xvfb, app, conn } = await startSession({ DBUS_SESSION_BUS_ADDRESS: busAddress }));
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

  it("a web page's request to the port shows nothing, and a flood of connections leaves the window answering", async () => {
    execFileSync(x11WindowBin, ["close", "Korvelle"], { env: { ...process.env, DISPLAY: xvfb.display } });
    await waitFor("the window to hide", () => windowState() === "unmapped" || undefined);
    // What fetch("http://127.0.0.1:47831/") or an <img> of that address sends.
    await fetch("http://127.0.0.1:47831/", { headers: { Origin: "https://example.com" } }).catch(() => undefined);
    await new Promise((r) => setTimeout(r, 1500));
    expect(windowState()).toBe("unmapped");

    // Thousands of connections, some with a launch's byte: a command from the page still
    // answers within a second (a liveness bound, not a speed measure).
    const connectOnce = (bytes: Buffer | null) =>
      new Promise<void>((res) => {
        const socket = createConnection(47831, "127.0.0.1", () => (bytes ? socket.end(bytes) : socket.end()));
        socket.on("close", () => res());
        socket.on("error", () => res());
      });
    for (let i = 0; i < 3000; i += 50)
      await Promise.all(Array.from({ length: 50 }, (_, j) => connectOnce((i + j) % 3 === 0 ? Buffer.from([1]) : (i + j) % 3 === 1 ? Buffer.from("GET / HTTP/1.1\r\n\r\n") : null)));
    const asked = Date.now();
    expect(await invoke(conn.page, "pending_upload_count")).toEqual({ ok: true, value: expect.any(Number) });
    expect(Date.now() - asked).toBeLessThan(1000);
    await waitFor("the window to come back", () => windowState() === "viewable" || undefined);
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

  // Desktops serve the screen saver at one of two object paths; GNOME under its own name.
  it.each([
    ["/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", 2],
    ["/ScreenSaver", "org.freedesktop.ScreenSaver", 3],
    ["/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", 4],
  ])("the desktop's screen saver at %s (%s) reporting a lock on the session bus stops it as screen_locked", async (path, service, queued) => {
    await startSaver(path, service);
    const stopped = nextEvent(conn.page, "recording://idle-stop");
    await record();
    await new Promise((r) => setTimeout(r, 2500));
    writeFileSync(saverState, "1");
    expect(await stopped).toEqual({ reason: "screen_locked", segmentsQueued: 1 });
    expect(await invoke(conn.page, "pending_upload_count")).toEqual({ ok: true, value: queued });
    writeFileSync(saverState, "0");
  });

  // The screen saver's announcement stops the recording by itself: what GetActive answers
  // changes only later (or, on some desktops, is never asked).
  it("the screen saver announcing it turned on stops it before any question is answered so", async () => {
    await startSaver("/org/freedesktop/ScreenSaver");
    const stopped = nextEvent(conn.page, "recording://idle-stop");
    await record();
    await new Promise((r) => setTimeout(r, 2500));
    const announce = (on: boolean) =>
      execFileSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver.Announce", `boolean:${on}`], {
        env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress },
      });
    announce(true);
    expect(await stopped).toEqual({ reason: "screen_locked", segmentsQueued: 1 });
    expect(await invoke(conn.page, "pending_upload_count")).toEqual({ ok: true, value: 5 });
    announce(false);
  });
});
