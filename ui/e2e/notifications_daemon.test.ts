// Korvelle's desktop notifications as a real notification daemon receives them: dunst on
// the test's own X server and session bus, read back from the daemon's own history
// (dunstctl). The desktop shows no tray here, so closing the window is told too.
// Runs in the test run's private network namespace (scripts/test), where the
// single-instance port 127.0.0.1:47831 belongs to these tests alone.
import { type ChildProcess, execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { homedir, tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  type Connected,
  connect,
  type Devservice,
  invoke,
  nextEvent,
  privateDesktopHome,
  type RunningApp,
  type SessionBus,
  signInOnPage,
  startApp,
  startBuiltInDevservice,
  startSessionBus,
  startXvfb,
  stopSession,
  waitFor,
  x11WindowBin,
  type Xvfb,
} from "./harness";

interface Shown {
  appname: string;
  summary: string;
  body: string;
  icon_path: string;
}

let xvfb: Xvfb;
let bus: SessionBus;
let dunst: ChildProcess;
let app: RunningApp;
let conn: Connected;
let service: Devservice;
const DANA = "dana.reyes@korvelle.test";
let desk: Record<string, string>;
const work = mkdtempSync(join(tmpdir(), "korvelle-notify-"));
// Where dunst finds icons by name; a plain picture stands in for Korvelle's (what counts
// is the name the app asks for).
const icons = join(work, "icons");
const seen: Shown[] = [];

const onDisplay = () => ({ ...process.env, ...desk });

// Every notification the daemon has shown so far (closing the shown ones moves them to
// its history, where dunstctl reads them).
function shown(): Shown[] {
  execFileSync("dunstctl", ["close-all"], { env: onDisplay() });
  const history = JSON.parse(execFileSync("dunstctl", ["history"], { env: onDisplay() }).toString()) as {
    data: Array<Array<Record<string, { data: unknown }>>>;
  };
  return history.data.flat().map((n) => ({
    appname: String(n.appname.data),
    summary: String(n.summary.data),
    body: String(n.body.data),
    icon_path: String(n.icon_path.data),
  }));
}

// The notification titled `summary`, once the daemon has it.
async function notification(summary: string): Promise<Shown> {
  const n = await waitFor(`the notification "${summary}"`, () => shown().find((s) => s.summary === summary));
  seen.push(n);
  return n;
}

const exitOf = (a: RunningApp, ms = 60_000) => Promise.race([a.exited, new Promise((r) => setTimeout(() => r("still running"), ms))]);

beforeAll(async () => {
  xvfb = await startXvfb();
  desk = { ...privateDesktopHome(work), DISPLAY: xvfb.display };
  mkdirSync(icons, { recursive: true });
  writeFileSync(join(icons, "korvelle.svg"), '<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48"><rect width="48" height="48" fill="#1fb959"/></svg>\n');
  mkdirSync(join(desk.XDG_CONFIG_HOME, "dunst"), { recursive: true });
  writeFileSync(join(desk.XDG_CONFIG_HOME, "dunst", "dunstrc"), `[global]\n    history_length = 100\n    icon_path = ${icons}\n`);
  bus = await startSessionBus(desk);
  desk.DBUS_SESSION_BUS_ADDRESS = bus.address;
  dunst = spawn("dunst", ["-config", join(desk.XDG_CONFIG_HOME, "dunst", "dunstrc")], { env: onDisplay(), stdio: "ignore" });
  // Asked before dunst holds its name, the bus would start another dunst on demand.
  await waitFor("dunst on the bus", () =>
    execFileSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"], { env: onDisplay() })
      .toString()
      .includes("true") || undefined,
  );
});

afterAll(async () => {
  await stopSession({ app, conn, service });
  dunst?.kill();
  await bus?.stop();
  xvfb?.stop();
  rmSync(work, { recursive: true, force: true });
});

const korvelle = { appname: "Korvelle", icon_path: join(icons, "korvelle.svg") };

// Starts a small recording and lets it run a while.
async function recordAWhile(allowIdleRecording: boolean) {
  const started = await invoke(conn.page, "start_native_recording", { startedAtMs: Date.now(), preset: { width: 640, height: 360, fps: 5, crf: 30 }, allowIdleRecording });
  expect(started.ok, JSON.stringify(started.value)).toBe(true);
  await new Promise((r) => setTimeout(r, 2500));
}

describe("notifications reach the desktop's notification daemon as Korvelle's", () => {
  // A start-up that fails tells why before the process ends.
  it("a launch while another program holds the single-instance port: Korvelle could not start", async () => {
    const held = spawn(process.execPath, ["-e", "require('net').createServer().listen(47831, '127.0.0.1', () => console.log('ready'))"], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    try {
      await new Promise<void>((res) => held.stdout!.once("data", () => res()));
      const refused = await startApp(xvfb.display, undefined, { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
      expect(await exitOf(refused)).toEqual({ code: 1, signal: null });
      rmSync(refused.dataHome, { recursive: true, force: true });
      const n = await notification("Korvelle could not start");
      expect(n).toMatchObject(korvelle);
      expect(n.body).toMatch(/^Another program \(.+, process \d+\) holds 127\.0\.0\.1:47831/);
    } finally {
      held.kill("SIGKILL");
      await new Promise((r) => held.once("exit", r));
    }
  });

  // Signed in from here on: the app holds an address and tokens that must stay out of
  // what it tells the desktop.
  it("closing the window where no tray shows: Korvelle is still running, told once", async () => {
    service = await startBuiltInDevservice();
    app = await startApp(xvfb.display, undefined, { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    conn = await connect(app);
    await signInOnPage(conn.page, DANA, "korvelle-dev-1");
    const windowState = () => execFileSync(x11WindowBin, ["state", "Korvelle"], { env: onDisplay() }).toString().trim();
    for (let round = 0; round < 2; round++) {
      execFileSync(x11WindowBin, ["close", "Korvelle"], { env: onDisplay() });
      await waitFor("the window to hide", () => windowState() === "unmapped" || undefined);
      const n = await notification("Korvelle is still running");
      expect(n).toEqual({ ...korvelle, summary: "Korvelle is still running", body: "Start Korvelle again to bring its window back." });
      // A later launch brings the window back.
      const later = await startApp(xvfb.display);
      expect(await exitOf(later)).toEqual({ code: 0, signal: null });
      rmSync(later.dataHome, { recursive: true, force: true });
      await waitFor("the window to come back", () => windowState() === "viewable" || undefined);
    }
    expect(shown().filter((s) => s.summary === "Korvelle is still running")).toHaveLength(1);
  });

  it("the screen saver blanking the display stops a recording: Recording stopped", async () => {
    const stopped = nextEvent(conn.page, "recording://idle-stop");
    await recordAWhile(false);
    execFileSync("xset", ["s", "activate"], { env: onDisplay() });
    expect(await stopped).toMatchObject({ reason: "display_off" });
    execFileSync("xset", ["s", "reset"], { env: onDisplay() });
    const n = await notification("Recording stopped");
    expect(n).toEqual({
      ...korvelle,
      summary: "Recording stopped",
      body: "Display turned off \u2014 you appear idle. Your recording was saved and queued for upload.",
    });
  });

  // The window may be hidden in the tray: a recording that ends by itself is told on
  // the desktop too.
  it("FFmpeg ending by itself stops a recording: Recording stopped, unexpectedly", async () => {
    const stopped = nextEvent(conn.page, "recording://stopped");
    await recordAWhile(true);
    // The app's FFmpeg, among its descendants.
    const table = execFileSync("ps", ["-eo", "pid=,ppid=,comm="]).toString().trim().split("\n").map((l) => l.trim().split(/\s+/));
    const mine = new Set([String(app.proc.pid)]);
    for (let grew = true; grew; ) {
      grew = false;
      for (const [pid, ppid] of table) if (mine.has(ppid) && !mine.has(pid)) (mine.add(pid), (grew = true));
    }
    const ffmpeg = table.filter(([pid, , comm]) => mine.has(pid) && comm === "ffmpeg").map(([pid]) => Number(pid));
    expect(ffmpeg).toHaveLength(1);
    process.kill(ffmpeg[0], "SIGTERM");
    await stopped;
    const body = "The recording stopped unexpectedly. What was captured is saved and queued for upload.";
    const n = await waitFor("the unexpected stop's notification", () => shown().find((s) => s.body === body));
    seen.push(n);
    expect(n).toEqual({ ...korvelle, summary: "Recording stopped", body });
    await invoke(conn.page, "stop_native_recording");
  });

  it("no notification carries an e-mail address, a token or a path of a home folder", () => {
    expect(seen.length).toBeGreaterThanOrEqual(3);
    const homes = [homedir(), app.dataHome, work];
    for (const n of seen) {
      const text = `${n.summary}\n${n.body}`;
      expect(text, text).not.toContain("dana");
      expect(text, text).not.toMatch(/[\w.+-]+@[\w-]+\.[\w.]+/);
      expect(text, text).not.toMatch(/eyJ[\w-]{10,}|[A-Za-z0-9_-]{32,}/);
      for (const home of homes) expect(text, text).not.toContain(home);
    }
  });
});
