// A private headless Wayland desktop for end-to-end tests, like the Xvfb of the X11 tests:
// its own session bus, PipeWire with WirePlumber, mutter with one virtual monitor and
// XWayland, and the desktop portal with GNOME's back end, whose real "Screen Share"
// dialog a test answers with mutter's remote-desktop pointer. Everything lives in one
// temporary folder (runtime folder, home, sockets, logs) that stop() removes.
import { spawn, type ChildProcess } from "node:child_process";
import { chmodSync, chownSync, closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { GiveUp, waitFor } from "./harness";

export interface WaylandDesktopOptions {
  // The virtual monitor's size, "WIDTHxHEIGHT".
  size?: string;
}

export interface WaylandDesktop {
  // What an app started on this desktop needs in its environment.
  env: Record<string, string>;
  // The desktop's own folder (removed at stop).
  dir: string;
  // Screen-share dialogs answered so far.
  readonly dialogsAnswered: number;
  answerShareDialog(choice: "share" | "cancel", timeoutMs?: number): Promise<void>;
  screenshot(path: string): Promise<void>;
  // A left click at a point of the monitor.
  click(x: number, y: number): Promise<void>;
  // A moving picture in a window of its own: by default a small test pattern at 30 pictures
  // a second; `source` names another FFmpeg filter graph (lavfi), `fullScreen` covers the
  // monitor with it. A player that runs late skips pictures to keep its time, unless
  // `everyPicture` asks it to show each one, late.
  startMotion(opts?: { source?: string; fullScreen?: boolean; everyPicture?: boolean }): Promise<void>;
  // The compositor's process (mutter).
  readonly compositorPid: number;
  stopMotion(): Promise<void>;
  // Ends the portal's GNOME back end (its casts end with it: the compositor-ended case)
  // and starts it again.
  restartPortalBackEnd(): Promise<void>;
  // The last lines of every part's log, for a failing test's message.
  logs(): string;
  stop(): Promise<void>;
}

const portalBackEnd = "org.freedesktop.impl.portal.desktop.gnome";

// The bus activates only these, with the desktop's environment: the portal, its GNOME
// back end (which may end after a dialog and is then started again on the next call) and
// the permission store the portal keeps restore tokens in.
const services: Record<string, string> = {
  "org.freedesktop.portal.Desktop": "/usr/libexec/xdg-desktop-portal",
  [portalBackEnd]: "/usr/libexec/xdg-desktop-portal-gnome",
  "org.freedesktop.impl.portal.PermissionStore": "/usr/libexec/xdg-permission-store",
};

function busConfig(socket: string, serviceDir: string): string {
  return `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=${socket}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>${serviceDir}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;
}

interface Part {
  name: string;
  proc: ChildProcess;
  exited: Promise<void>;
}

function alive(p: Part) {
  return p.proc.exitCode === null && p.proc.signalCode === null;
}

// Ends a part and everything it started (each part leads a process group of its own;
// the bus's group holds the services it activated, mutter's its XWayland).
async function end(p: Part) {
  const signal = (sig: NodeJS.Signals) => {
    try {
      process.kill(-p.proc.pid!, sig);
    } catch {
      // the group is empty
    }
  };
  signal("SIGTERM");
  const timer = setTimeout(() => signal("SIGKILL"), 3000);
  await p.exited;
  clearTimeout(timer);
  // Members of the group may outlive its leader.
  signal("SIGKILL");
}

export async function startWaylandDesktop(opts: WaylandDesktopOptions = {}): Promise<WaylandDesktop> {
  const size = opts.size ?? "1280x720";
  if (!/^\d+x\d+$/.test(size)) throw new Error(`a monitor size is WIDTHxHEIGHT, not ${size}`);
  const dir = mkdtempSync(join(tmpdir(), "korvelle-wayland-"));
  const runtime = join(dir, "run");
  const home = join(dir, "home");
  const logDir = join(dir, "logs");
  const serviceDir = join(dir, "services");
  const scratch = join(dir, "scratch");
  for (const d of [runtime, home, logDir, serviceDir, scratch]) mkdirSync(d, { recursive: true, mode: 0o700 });
  const waylandDisplay = "wayland-0"; // inside the private runtime folder, so never shared
  const busSocket = join(dir, "bus");
  const env: Record<string, string> = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    LANG: "C.UTF-8",
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    XDG_DATA_HOME: join(home, ".local", "share"),
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_STATE_HOME: join(home, ".local", "state"),
    XDG_SESSION_TYPE: "wayland",
    XDG_CURRENT_DESKTOP: "GNOME",
    WAYLAND_DISPLAY: waylandDisplay,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${busSocket}`,
    // Settings in memory (no dconf service on this bus) and no accessibility bus.
    GSETTINGS_BACKEND: "memory",
    GTK_A11Y: "none",
    NO_AT_BRIDGE: "1",
  };
  for (const [name, exec] of Object.entries(services)) {
    writeFileSync(join(serviceDir, `${name}.service`), `[D-BUS Service]\nName=${name}\nExec=${exec}\n`);
  }
  writeFileSync(join(dir, "bus.conf"), busConfig(busSocket, serviceDir));

  const parts: Part[] = [];
  let motion: Part | undefined;
  let helper: Helper | undefined;
  const logs = () =>
    readdirSync(logDir)
      .map((f) => {
        const text = readFileSync(join(logDir, f), "utf8").trimEnd().split("\n").slice(-15).join("\n");
        return `--- ${f}\n${text}`;
      })
      .join("\n");

  // Every part runs in a process group of its own and dies with the test process
  // (setpriv's parent-death signal), so a killed test run leaves no desktop behind.
  const launch = (name: string, cmd: string, args: string[], extraEnv: Record<string, string> = {}, piped = false): Part => {
    const log = openSync(join(logDir, `${name}.log`), "a");
    const proc = spawn("setpriv", ["--pdeathsig", "KILL", "--", cmd, ...args], {
      env: { ...env, ...extraEnv },
      detached: true,
      stdio: piped ? ["pipe", "pipe", log] : ["ignore", log, log],
    });
    closeSync(log);
    const exited = new Promise<void>((r) => proc.once("exit", () => r()));
    proc.once("error", () => {});
    return { name, proc, exited };
  };
  const started = (p: Part) => {
    parts.push(p);
    return p;
  };
  let stopped = false;
  const stopAll = async () => {
    if (stopped) return;
    stopped = true;
    helper?.close();
    if (motion) await end(motion);
    for (const p of parts.reverse()) await end(p);
    rmSync(dir, { recursive: true, force: true });
  };

  try {
    const bus = started(launch("dbus-daemon", "dbus-daemon", ["--nofork", `--config-file=${join(dir, "bus.conf")}`]));
    await waitFor("the desktop's session bus", () => checked(bus, existsSync(busSocket)), 10_000);

    const helperPart = started(
      launch("helper", "/usr/bin/python3", [join(__dirname, "wayland_desktop.py")], { KORVELLE_DESK_SIZE: size, KORVELLE_DESK_SCRATCH: scratch }, true),
    );
    helper = new Helper(helperPart);
    await helper.ready;

    const pipewire = started(launch("pipewire", "pipewire", []));
    await waitFor("PipeWire's socket", () => checked(pipewire, existsSync(join(runtime, "pipewire-0"))), 10_000);
    const wireplumber = started(launch("wireplumber", "wireplumber", []));
    // WirePlumber connects to PipeWire as a client named after itself once it runs.
    await waitFor("WirePlumber", () => checked(wireplumber, pipewireObjects(env, "Client").then((c) => c.some((o) => o.props["application.name"] === "WirePlumber"))), 15_000);

    xSocketFolder();
    // mutter runs the command after `--` once its Wayland and X displays are up, with
    // both in its environment: it writes the X display's name and the file of the key
    // XWayland asks X clients for (XAUTHORITY), then waits as long as mutter runs.
    const displayFile = join(dir, "display");
    const mutter = started(
      launch("mutter", "mutter", [
        "--wayland",
        "--headless",
        `--virtual-monitor=${size}`,
        `--wayland-display=${waylandDisplay}`,
        "--",
        "sh",
        "-c",
        'printf "%s\n%s" "$DISPLAY" "$XAUTHORITY" > "$1.new" && mv "$1.new" "$1" && exec setpriv --pdeathsig KILL -- sleep infinity',
        "sh",
        displayFile,
      ]),
    );
    const written = await waitFor("mutter's displays", () => checked(mutter, existsSync(displayFile) ? readFileSync(displayFile, "utf8") : undefined), 30_000);
    const [display, xauthority] = written.split("\n");
    if (!/^:\d+$/.test(display)) throw new Error(`mutter gave XWayland the display "${display}"`);
    if (!xauthority?.startsWith(runtime)) throw new Error(`mutter keeps XWayland's key in "${xauthority}", not in the desktop's folder`);
    env.DISPLAY = display;
    env.XAUTHORITY = xauthority;
    for (const name of ["org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.RemoteDesktop"]) await helper.send({ cmd: "wait_name", name });
    await helper.send({ cmd: "wait_name", name: portalBackEnd, activate: true });
    await helper.send({ cmd: "wait_name", name: "org.freedesktop.portal.Desktop", activate: true });
  } catch (e) {
    const text = `the Wayland test desktop did not start: ${(e as Error).message}\n${logs()}`;
    await stopAll();
    throw new Error(text);
  }

  let answered = 0;
  const h = helper!;
  const compositorPid = parts.find((p) => p.name === "mutter")!.proc.pid!;
  return {
    env: Object.fromEntries(
      ["DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"].map((k) => [k, env[k]]),
    ),
    dir,
    get dialogsAnswered() {
      return answered;
    },
    compositorPid,
    async answerShareDialog(choice, timeoutMs = 30_000) {
      await h.send({ cmd: "answer", choice, timeout_ms: timeoutMs });
      answered++;
    },
    async screenshot(path) {
      await h.send({ cmd: "screenshot", path });
    },
    async click(x, y) {
      await h.send({ cmd: "click", x, y });
    },
    async startMotion({ source = "testsrc2=size=320x180:rate=30", fullScreen = false, everyPicture = false } = {}) {
      if (motion && alive(motion)) return;
      // ffplay draws the moving test picture in a Wayland window of its own.
      const flags = [...(fullScreen ? ["-fs"] : []), ...(everyPicture ? ["-noframedrop"] : [])];
      motion = launch("motion", "ffplay", ["-hide_banner", "-loglevel", "error", "-an", "-noborder", ...flags, "-f", "lavfi", "-i", source], {
        SDL_VIDEODRIVER: "wayland",
      });
      // Shown once the screen changes; a window that maps later (a dialog too) covers it.
      await h.send({ cmd: "wait_change" }).catch((e: Error) => {
        throw new Error(`the moving picture does not show (${e.message}):\n${logs()}`);
      });
    },
    async stopMotion() {
      if (motion) await end(motion);
      motion = undefined;
    },
    async restartPortalBackEnd() {
      const { pid } = (await h.send({ cmd: "owner_pid", name: portalBackEnd })) as { pid: number };
      process.kill(pid, "SIGKILL");
      await h.send({ cmd: "wait_gone", name: portalBackEnd });
      await h.send({ cmd: "wait_name", name: portalBackEnd, activate: true });
    },
    logs,
    stop: stopAll,
  };
}

// The folder of X servers' sockets, made as an X server makes it on a machine where none
// ran yet: mutter, not being the X server, would make it 0755 and then refuse it, and
// XWayland would never start.
const xSocketDir = "/tmp/.X11-unix";
function xSocketFolder() {
  if (existsSync(xSocketDir)) return;
  try {
    mkdirSync(xSocketDir, { mode: 0o1777 });
  } catch (e) {
    if ((e as NodeJS.ErrnoException).code !== "EEXIST") throw e;
    return; // another X server made it meanwhile
  }
  chmodSync(xSocketDir, 0o1777); // past the umask
  if (process.getuid?.() === 0) chownSync(xSocketDir, 0, 0);
}

// A part that has ended cannot become ready any more.
function checked<T>(p: Part, v: T): T {
  if (!alive(p)) throw new GiveUp(`${p.name} ended (${p.proc.exitCode ?? p.proc.signalCode})`);
  return v;
}

// PipeWire's objects of one kind on a desktop (from pw-dump), e.g. "Node" or "Client",
// with their properties and parameters ("Format": the format a node settled on, ...).
export async function pipewireObjects(
  env: Record<string, string>,
  kind: string,
): Promise<{ id: number; props: Record<string, unknown>; params: Record<string, Record<string, unknown>[]> }[]> {
  const proc = spawn("pw-dump", [], { env, stdio: ["ignore", "pipe", "ignore"] });
  let out = "";
  proc.stdout!.on("data", (d) => (out += d.toString()));
  await new Promise((r) => proc.once("close", r));
  try {
    return (JSON.parse(out) as { id: number; type: string; info?: { props?: Record<string, unknown>; params?: Record<string, Record<string, unknown>[]> } }[])
      .filter((o) => o.type === `PipeWire:Interface:${kind}`)
      .map((o) => ({ id: o.id, props: o.info?.props ?? {}, params: o.info?.params ?? {} }));
  } catch {
    return [];
  }
}

// The D-Bus helper (wayland_desktop.py): one JSON command a line, one answer a line.
class Helper {
  ready: Promise<void>;
  private waiting: { resolve(v: Record<string, unknown>): void; reject(e: Error): void }[] = [];
  private queue: Promise<unknown> = Promise.resolve();

  constructor(private part: Part) {
    const lines = createInterface({ input: part.proc.stdout! });
    let markReady!: () => void;
    this.ready = new Promise((res, rej) => {
      markReady = res;
      part.proc.once("exit", () => rej(new Error("the desktop's D-Bus helper ended")));
    });
    this.ready.catch(() => {});
    lines.on("line", (line) => {
      const msg = JSON.parse(line) as Record<string, unknown>;
      if (msg.ready) return markReady();
      const w = this.waiting.shift();
      if (!w) return;
      if (msg.ok) w.resolve(msg);
      else w.reject(new Error(String(msg.error)));
    });
    part.proc.once("exit", () => this.waiting.splice(0).forEach((w) => w.reject(new Error("the desktop's D-Bus helper ended"))));
  }

  // Commands run one after another.
  send(cmd: Record<string, unknown>): Promise<Record<string, unknown>> {
    const next = this.queue.then(
      () =>
        new Promise<Record<string, unknown>>((resolve, reject) => {
          if (!alive(this.part)) return reject(new Error("the desktop's D-Bus helper ended"));
          this.waiting.push({ resolve, reject });
          this.part.proc.stdin!.write(`${JSON.stringify(cmd)}\n`);
        }),
    );
    this.queue = next.catch(() => {});
    return next;
  }

  close() {
    this.part.proc.stdin?.end();
  }
}
