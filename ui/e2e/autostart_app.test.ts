// Start at login: the switch's commands write the user's XDG autostart entry, a real
// autostart runner (dex, as a desktop session runs it at login) starts Korvelle from it
// hidden in the tray, and starting Korvelle again shows the window.
import { type ChildProcess, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { connect, type Connected, freePort, invoke, korvelleBin, type RunningApp, startApp, startXvfb, stopSession, waitFor, x11WindowBin, type Xvfb } from "./harness";

let xvfb: Xvfb;
let app: RunningApp | undefined;
let conn: Connected | undefined;
let started: Connected | undefined;
// No system-wide entries: only the user's own counts here.
const noSystemEntries = mkdtempSync(join(tmpdir(), "korvelle-xdg-"));
const bundleId = "app.korvelle.desktop";

const windowState = () => {
  try {
    return execFileSync(x11WindowBin, ["state", "Korvelle"], { env: { ...process.env, DISPLAY: xvfb.display } }).toString().trim();
  } catch {
    return "none";
  }
};
// The processes the autostart runner started (not children of this test).
const startedAtLogin = () => {
  try {
    return execFileSync("pgrep", ["-f", "-x", `${korvelleBin} --hidden`]).toString().split("\n").filter(Boolean).map(Number);
  } catch {
    return [];
  }
};

beforeAll(async () => {
  xvfb = await startXvfb();
  app = await startApp(xvfb.display, undefined, { env: { XDG_CONFIG_DIRS: noSystemEntries } });
  conn = await connect(app);
});

afterAll(async () => {
  await started?.close();
  for (const pid of startedAtLogin()) process.kill(pid, "SIGKILL");
  await stopSession({ conn, app, xvfb });
  rmSync(noSystemEntries, { recursive: true, force: true });
});

describe("start at login", () => {
  it("the switch writes the entry; the desktop's autostart runner starts Korvelle hidden; a second start shows it", async () => {
    const entry = join(app!.dataHome, "config", "autostart", `${bundleId}.desktop`);
    // A build run from the tree does not start at login until asked to.
    expect(await invoke(conn!.page, "get_start_at_login")).toEqual({ ok: true, value: false });
    expect(await invoke(conn!.page, "set_start_at_login", { enabled: true })).toEqual({ ok: true, value: true });
    expect(readFileSync(entry, "utf8")).toContain(`\nExec=${korvelleBin} --hidden\n`);
    execFileSync("desktop-file-validate", [entry]);

    // Logged out: the app ends. At the next login the session runs the autostart entries.
    await conn!.close();
    conn = undefined;
    app!.proc.kill("SIGTERM");
    await app!.exited;
    const debugPort = await freePort();
    const home = app!.dataHome;
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      DISPLAY: xvfb.display,
      HOME: home,
      TMPDIR: join(home, "tmp"),
      XDG_DATA_HOME: join(home, "data"),
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_CACHE_HOME: join(home, "cache"),
      XDG_CONFIG_DIRS: noSystemEntries,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
      DBUS_SESSION_BUS_ADDRESS: "disabled:",
    };
    for (const key of ["XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"]) delete env[key];
    if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = "1";
    // The runner leaves what it starts running; none of its output is kept open.
    execFileSync("dex", ["--autostart", "--environment", "X-Generic"], { env, stdio: "ignore", timeout: 20_000 });
    await waitFor("the start at login", () => (startedAtLogin().length === 1 ? true : undefined), 20_000);
    const loginStart = { proc: { exitCode: null, signalCode: null } as ChildProcess, dataHome: home, display: xvfb.display, stderr: () => "", exited: new Promise(() => {}), debugPort } as RunningApp;
    started = await connect(loginStart);
    await started.page.waitForFunction(() => !!document.querySelector("#sign-in-email"));
    // Nothing shows until the user asks.
    await new Promise((r) => setTimeout(r, 1500));
    expect(windowState()).not.toBe("viewable");

    // Starting Korvelle again (from the menu) shows the running one's window and ends.
    const again = await startApp(xvfb.display, home, { env: { XDG_CONFIG_DIRS: noSystemEntries } });
    expect((await again.exited).code).toBe(0);
    await waitFor("the window shown", () => (windowState() === "viewable" ? true : undefined), 10_000);
    expect(startedAtLogin()).toHaveLength(1);

    // Turned off: the entry goes, and the next login starts nothing.
    expect(await invoke(started.page, "set_start_at_login", { enabled: false })).toEqual({ ok: true, value: false });
    expect(existsSync(entry)).toBe(false);
    expect(await invoke(started.page, "get_start_at_login")).toEqual({ ok: true, value: false });
  });
});
