// The recording frame's pulse and the desktop's wish for less motion, heard through the
// desktop portal's settings on a private session bus (a stand-in of the portal speaking
// its D-Bus interface, portal_settings.py): where GNOME's animations are off or KDE's
// animation duration factor is 0, the frame stands still at full opacity; otherwise it
// pulses. Last, Debian's own portal (xdg-desktop-portal with its GTK back end, which has
// only Read) reads GNOME's setting from the private home's settings store.
import { type ChildProcess, execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  connect,
  type Connected,
  grabPixelOverTime,
  invoke,
  privateDesktopHome,
  type RunningApp,
  type SessionBus,
  startApp,
  startSessionBus,
  startXvfb,
  stopSession,
  waitFor,
  type Xvfb,
} from "./harness";

const GNOME = "org.gnome.desktop.interface enable-animations";
const KDE = "org.kde.kdeglobals.KDE AnimationDurationFactor";
// A point on the frame's edge line, left edge, of the 800x600 screen.
const EDGE = { x: 2, y: 300 };

let xvfb: Xvfb;
let bus: SessionBus;
let home: string;
let portal: ChildProcess;
let app: RunningApp;
let conn: Connected;

// Sends the stand-in one command and waits for its "ok".
let portalSays: (command: string) => Promise<void>;

const onDisplay = () => ({ ...process.env, DISPLAY: xvfb.display, DBUS_SESSION_BUS_ADDRESS: bus.address });
const x = (cmd: string, args: string[]) => execFileSync(cmd, args, { env: onDisplay() }).toString();
const frameShown = () =>
  x("xwininfo", ["-root", "-children"])
    .split("\n")
    .some((l) => /\("korvelle" "Korvelle"\)\s+800x600\+0\+0/.test(l));

// The edge's colours over a little more than one pulse cycle (2.2 s), as "r,g,b".
const edgeOverTime = () => grabPixelOverTime(xvfb.display, EDGE.x, EDGE.y, 3).map((c) => c.join(","));
const green = (colour: string) => Number(colour.split(",")[1]);

// The edge's colours over one grab that shows what `wanted` looks for, or the last of a
// few. The app hears the desktop through its event loop, some moments after a frame is
// shown or a setting changed: an early grab may still see the state before.
function edgeUntil(wanted: (colours: Set<string>) => boolean) {
  let seen = edgeOverTime();
  for (let round = 1; round < 4 && !wanted(new Set(seen)); ++round) seen = edgeOverTime();
  return seen;
}
const standsStill = (colours: Set<string>) => colours.size === 1;
const pulses = (colours: Set<string>) => colours.size > 1;

async function startRecording() {
  const started = await invoke(conn.page, "start_native_recording", {
    startedAtMs: Date.now(),
    preset: { width: 640, height: 360, fps: 5, crf: 30 },
    allowIdleRecording: true,
  });
  expect(started.ok, JSON.stringify(started.value)).toBe(true);
  await waitFor("the frame drawn", () => (frameShown() && green(edgeOverTime()[0] ?? "0,0,0") > 100) || undefined);
}

async function stopRecording() {
  const stopped = await invoke(conn.page, "stop_native_recording");
  expect(stopped.ok, JSON.stringify(stopped.value)).toBe(true);
  await waitFor("the frame gone", () => !frameShown() || undefined, 10_000);
}

beforeAll(async () => {
  xvfb = await startXvfb(["800x600x24"]);
  home = mkdtempSync(join(tmpdir(), "korvelle-motion-"));
  // Whatever the bus would start on demand runs in a private home, on this display.
  bus = await startSessionBus({ ...privateDesktopHome(home), DISPLAY: xvfb.display, XDG_CURRENT_DESKTOP: "GNOME" });
  x("xsetroot", ["-solid", "#3366cc"]);
  portal = spawn("/usr/bin/python3", [join(__dirname, "portal_settings.py")], { env: onDisplay(), stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: portal.stdout! })[Symbol.asyncIterator]();
  const next = async () => {
    const { value, done } = await lines.next();
    if (done) throw new Error("the portal stand-in ended");
    return value as string;
  };
  expect(await next()).toBe("ready");
  portalSays = async (command) => {
    portal.stdin!.write(`${command}\n`);
    expect(await next(), command).toBe("ok");
  };
  app = await startApp(xvfb.display, undefined, { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  conn = await connect(app);
});

afterAll(async () => {
  await stopSession({ xvfb, app, conn });
  portal?.stdin?.end();
  portal?.kill();
  await bus?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

describe("the recording frame and the desktop's wish for less motion", () => {
  // The frame at full opacity, as the first pulsing case sees it at the cycle's start.
  // A pulsing frame has run a few seconds by then, and shows its levels from the copies
  // the X server keeps; a still one is painted by the app itself: the two must match.
  let full: string | undefined;

  // Each case sets the portal up before the recording starts, unheard by the app: it
  // asks when a frame is shown.
  const cases: Array<{ name: string; portal: "new" | "old"; settings: Record<string, string | undefined>; still: boolean }> = [
    { name: "no animation settings known to the portal", portal: "new", settings: {}, still: false },
    { name: "GNOME's animations off", portal: "new", settings: { [GNOME]: "false" }, still: true },
    { name: "KDE's duration factor 0, from a portal before ReadOne", portal: "old", settings: { [KDE]: "0.0" }, still: true },
    { name: "KDE's duration factor 0 sent as text, GNOME's animations on", portal: "new", settings: { [GNOME]: "true", [KDE]: "'0'" }, still: true },
    { name: "GNOME's animations on, from a portal before ReadOne", portal: "old", settings: { [GNOME]: "true" }, still: false },
    { name: "KDE's duration factor 1", portal: "new", settings: { [KDE]: "1.0" }, still: false },
  ];

  it.each(cases)("$name: still $still", async ({ portal: kind, settings, still }) => {
    await portalSays(`portal ${kind}`);
    for (const setting of [GNOME, KDE]) {
      const value = settings[setting];
      await portalSays(value === undefined ? `unset ${setting}` : `quiet ${setting} ${value}`);
    }
    await startRecording();
    try {
      const seen = edgeUntil(still ? standsStill : pulses);
      const colours = new Set(seen);
      if (still) {
        expect([...colours], `edge colours seen: ${seen.join(" ")}`).toEqual([full ?? [...colours][0]]);
      } else {
        expect(colours.size, `edge colours seen: ${seen.join(" ")}`).toBeGreaterThan(1);
        const brightest = [...colours].sort((a, b) => green(b) - green(a))[0];
        if (full) expect(brightest).toBe(full);
        full ??= brightest;
      }
    } finally {
      await stopRecording();
    }
  });

  it("follows the desktop's changes while recording", async () => {
    await portalSays("portal new");
    await portalSays(`quiet ${GNOME} true`);
    await portalSays(`unset ${KDE}`);
    await startRecording();
    try {
      const before = edgeUntil(pulses);
      expect(new Set(before).size, `edge colours seen: ${before.join(" ")}`).toBeGreaterThan(1);
      // Animations turned off: the frame stops, at full opacity.
      await portalSays(`set ${GNOME} false`);
      const stopped = edgeUntil(standsStill);
      expect([...new Set(stopped)], `edge colours seen: ${stopped.join(" ")}`).toEqual([full]);
      // And on again: it pulses again.
      await portalSays(`set ${GNOME} true`);
      const again = edgeUntil(pulses);
      expect(new Set(again).size, `edge colours seen: ${again.join(" ")}`).toBeGreaterThan(1);
    } finally {
      await stopRecording();
    }
  });

  it("hears Debian's own portal: GNOME's animations off, then on while recording", async () => {
    // The stand-in goes; the bus starts the real portal on demand, in the private home.
    const gone = new Promise((r) => portal.once("exit", r));
    portal.stdin!.end();
    await gone;
    const desktop = { ...onDisplay(), ...privateDesktopHome(home), XDG_CURRENT_DESKTOP: "GNOME" };
    const gsettings = (value: string) => execFileSync("gsettings", ["set", "org.gnome.desktop.interface", "enable-animations", value], { env: desktop });
    gsettings("false");
    // Started ahead, as on a desktop where it runs from the login on (started on demand,
    // it takes a second or more to answer).
    await waitFor("the portal's answer", () => {
      try {
        return execFileSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path", "/org/freedesktop/portal/desktop",
          "--method", "org.freedesktop.portal.Settings.Read", "org.gnome.desktop.interface", "enable-animations"], { env: desktop }).toString();
      } catch {
        return undefined;
      }
    });
    await startRecording();
    try {
      const stopped = edgeUntil(standsStill);
      expect([...new Set(stopped)], `edge colours seen: ${stopped.join(" ")}`).toEqual([full]);
      gsettings("true");
      const again = edgeUntil(pulses);
      expect(new Set(again).size, `edge colours seen: ${again.join(" ")}`).toBeGreaterThan(1);
    } finally {
      await stopRecording();
    }
  });
});
