// The tray icon in the trays of real desktops: Xfce's panel, whose status tray shows
// StatusNotifier items from the session bus, and trayer, a bare XEmbed system tray.
// Each desktop program runs on the test's own X server with a private home and (for
// the panel) its own session bus and settings store.
import { type ChildProcess, execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  type Connected,
  connect,
  grabRgb,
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

interface Win {
  id: number;
  depth: number;
  name: string;
  cls: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

// Every window on the display, in xwininfo's tree order with its depth and absolute
// position.
function windowTree(display: string): Win[] {
  const text = execFileSync("xwininfo", ["-root", "-tree", "-int"], { env: { ...process.env, DISPLAY: display } }).toString();
  const wins: Win[] = [];
  for (const line of text.split("\n")) {
    const m = /^(\s+)(\d+) (.*)  (\d+)x(\d+)[+-]-?\d+[+-]-?\d+  \+(-?\d+)\+(-?\d+)$/.exec(line);
    if (!m) continue;
    const cls = /\("[^"]*" "([^"]*)"\)$/.exec(m[3])?.[1] ?? "";
    const name = /^"(.*)":/.exec(m[3])?.[1] ?? "";
    wins.push({ id: Number(m[2]), depth: m[1].length, name, cls, width: Number(m[4]), height: Number(m[5]), x: Number(m[6]), y: Number(m[7]) });
  }
  return wins;
}

// The windows inside the first window of class `hostClass` (its whole subtree).
function insideHost(display: string, hostClass: string): Win[] {
  const wins = windowTree(display);
  const at = wins.findIndex((w) => w.cls === hostClass && w.width > 10);
  if (at < 0) return [];
  const inside: Win[] = [];
  for (const w of wins.slice(at + 1)) {
    if (w.depth <= wins[at].depth) break;
    inside.push(w);
  }
  return inside;
}

interface AppWin extends Win {
  viewable: boolean;
  popup: boolean; // override-redirect: a menu or a tooltip
}

// Every window of the app's process, with where it is and whether it is shown.
function appWindows(display: string, pid: number): AppWin[] {
  const env = { ...process.env, DISPLAY: display };
  let ids: string[];
  try {
    ids = execFileSync("xdotool", ["search", "--pid", String(pid)], { env }).toString().trim().split("\n");
  } catch {
    return []; // none
  }
  const wins: AppWin[] = [];
  for (const id of ids) {
    let info: string;
    try {
      info = execFileSync("xwininfo", ["-id", id, "-int"], { env, stdio: ["ignore", "pipe", "ignore"] }).toString();
    } catch {
      continue; // gone meanwhile
    }
    const num = (label: string) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)![1]);
    wins.push({
      id: Number(id),
      depth: 0,
      name: "",
      cls: "",
      x: num("Absolute upper-left X"),
      y: num("Absolute upper-left Y"),
      width: num("Width"),
      height: num("Height"),
      viewable: /Map State: IsViewable/.test(info),
      popup: /Override Redirect State: yes/.test(info),
    });
  }
  return wins;
}

// The main window: the largest of the app's own windows (its tray icon window and
// Qt's hidden leader window bear the same title).
const mainWindow = (display: string, pid: number) =>
  appWindows(display, pid)
    .filter((w) => !w.popup)
    .sort((a, b) => b.width * b.height - a.width * a.height)[0];

async function hideMainWindow(display: string, app: RunningApp) {
  const main = await waitFor("the main window", () => mainWindow(display, app.proc.pid!));
  execFileSync("/usr/bin/python3", [join(__dirname, "tray_window_close.py"), String(main.id)], { env: { ...process.env, DISPLAY: display } });
  await waitFor("the window to hide", () => mainWindow(display, app.proc.pid!)?.viewable === false || undefined).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(appWindows(display, app.proc.pid!))}`);
  });
}

const waitShown = (display: string, app: RunningApp) =>
  waitFor("the window to show", () => mainWindow(display, app.proc.pid!)?.viewable || undefined);

// A real pointer click (XTest) at a point of the screen. The motion and the click go in
// order on one connection; `--sync` would wait for a motion that never comes when the
// pointer already is there.
// Button 0 only moves the pointer there.
function clickAt(display: string, x: number, y: number, button = 1) {
  const click = button ? ["click", String(button)] : [];
  execFileSync("xdotool", ["mousemove", String(Math.round(x)), String(Math.round(y)), ...click], {
    env: { ...process.env, DISPLAY: display },
  });
}

const exitOf = (app: RunningApp, ms = 30_000) => Promise.race([app.exited, new Promise((r) => setTimeout(() => r("still running"), ms))]);

async function startRecording(conn: Connected) {
  const started = await invoke(conn.page, "start_native_recording", {
    startedAtMs: Date.now(),
    preset: { width: 640, height: 360, fps: 5, crf: 30 },
    allowIdleRecording: true,
  });
  expect(started.ok, JSON.stringify(started.value)).toBe(true);
}

describe("a StatusNotifier host: Xfce's panel with its status tray", () => {
  let xvfb: Xvfb;
  let bus: SessionBus;
  let panel: ChildProcess;
  let dunst: ChildProcess;
  let app: RunningApp;
  let conn: Connected;
  let work = "";
  let desk: Record<string, string>;
  let baseline: Buffer;
  const panelHeight = 40;
  let item = { service: "", path: "" };
  let menuPath = "";
  let iconBox = { minX: 0, maxX: 0, minY: 0, maxY: 0 };

  const host = (...args: string[]) => {
    const out = execFileSync("/usr/bin/python3", [join(__dirname, "tray_sni_host.py"), ...args], { env: { ...process.env, ...desk } }).toString();
    const reply = JSON.parse(out);
    if (reply.error) throw new Error(`${args[0]}: ${reply.error}`);
    return reply;
  };
  const toolTip = () => host("props", item.service, item.path).toolTip.title as string;

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), "korvelle-tray-sni-"));
    xvfb = await startXvfb();
    desk = { ...privateDesktopHome(work), DISPLAY: xvfb.display };
    // One panel along the top edge holding only the status tray.
    const channels = join(desk.XDG_CONFIG_HOME, "xfce4", "xfconf", "xfce-perchannel-xml");
    mkdirSync(channels, { recursive: true });
    writeFileSync(
      join(channels, "xfce4-panel.xml"),
      `<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
`,
    );
    bus = await startSessionBus(desk);
    desk.DBUS_SESSION_BUS_ADDRESS = bus.address;
    panel = spawn("xfce4-panel", ["--disable-wm-check"], { env: { ...process.env, ...desk }, stdio: "ignore" });
    await waitFor("the panel's StatusNotifier watcher", () => host("items").items !== undefined || undefined, 60_000);
    // A notification daemon too, to hear whether closing the window tells anything.
    mkdirSync(join(desk.XDG_CONFIG_HOME, "dunst"), { recursive: true });
    writeFileSync(join(desk.XDG_CONFIG_HOME, "dunst", "dunstrc"), "[global]\n    history_length = 100\n");
    dunst = spawn("dunst", ["-config", join(desk.XDG_CONFIG_HOME, "dunst", "dunstrc")], { env: { ...process.env, ...desk }, stdio: "ignore" });
    await waitFor("dunst on the bus", () => {
      const out = execFileSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"], { env: { ...process.env, ...desk } });
      return out.toString().includes("true") || undefined;
    });
    // What the panel shows before any item is there (the status tray draws nothing yet),
    // once two pictures half a second apart agree.
    let last: Buffer = Buffer.alloc(0);
    baseline = await waitFor("the panel to settle", async () => {
      await new Promise((r) => setTimeout(r, 500));
      const now = grabRgb(xvfb.display, 0, 0, 1280, panelHeight);
      const settled = now.equals(last) && windowTree(xvfb.display).some((w) => w.cls === "Xfce4-panel" && w.width > 100);
      last = now;
      return settled ? now : undefined;
    }, 60_000);
    app = await startApp(xvfb.display, undefined, { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    conn = await connect(app);
  });

  afterAll(async () => {
    await stopSession({ app, conn });
    dunst?.kill();
    if (panel && panel.exitCode === null) {
      const gone = new Promise((r) => panel.once("exit", r));
      panel.kill();
      await gone;
    }
    await bus?.stop();
    xvfb?.stop();
    // The settings store may still be saving as it ends with the bus.
    if (work) rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  });

  it("registers its item with the watcher, named Korvelle with its tooltip, and the panel draws its icon", async () => {
    const listed = await waitFor("the item on the watcher", () => {
      const items = host("items").items as string[];
      return items.length > 0 ? items : undefined;
    });
    expect(listed).toHaveLength(1);
    const slash = listed[0].indexOf("/");
    item = { service: listed[0].slice(0, slash), path: listed[0].slice(slash) };
    const props = host("props", item.service, item.path);
    expect(props).toMatchObject({ id: "Korvelle", title: "Korvelle", status: "Active", toolTip: { title: "Korvelle", body: "" } });
    expect(props.iconName !== "" || props.iconSizes.length > 0, "the item carries an icon").toBe(true);
    menuPath = props.menu;

    // The panel paints the icon: the only part of its strip that changed (with the main
    // window, which starts over it, hidden).
    await hideMainWindow(xvfb.display, app);
    const changed = await waitFor("the icon in the panel", () => {
      const now = grabRgb(xvfb.display, 0, 0, 1280, panelHeight);
      let minX = Infinity, maxX = -1, minY = Infinity, maxY = -1, count = 0;
      for (let i = 0; i < now.length; i += 3) {
        if (now[i] === baseline[i] && now[i + 1] === baseline[i + 1] && now[i + 2] === baseline[i + 2]) continue;
        const x = (i / 3) % 1280, y = Math.floor(i / 3 / 1280);
        minX = Math.min(minX, x), maxX = Math.max(maxX, x), minY = Math.min(minY, y), maxY = Math.max(maxY, y), count++;
      }
      return count > 50 ? { minX, maxX, minY, maxY, count } : undefined;
    });
    expect(changed.maxX - changed.minX).toBeLessThan(64);
    iconBox = changed;
  });

  it("a click on its icon in the panel shows the hidden window", async () => {
    clickAt(xvfb.display, (iconBox.minX + iconBox.maxX) / 2, (iconBox.minY + iconBox.maxY) / 2);
    await waitShown(xvfb.display, app);
  });

  it("Activate from the host shows the hidden window", async () => {
    await hideMainWindow(xvfb.display, app);
    host("activate", item.service, item.path);
    await waitShown(xvfb.display, app);
  });

  it("its menu offers Open Korvelle and Exit, and Open Korvelle shows the hidden window", async () => {
    const entries = host("menu", item.service, menuPath).entries as Array<{ id: number; label: string; enabled: boolean; visible: boolean }>;
    expect(entries.map(({ label, enabled, visible }) => ({ label, enabled, visible }))).toEqual([
      { label: "Open Korvelle", enabled: true, visible: true },
      { label: "Exit", enabled: true, visible: true },
    ]);
    await hideMainWindow(xvfb.display, app);
    host("click", item.service, menuPath, String(entries[0].id));
    await waitShown(xvfb.display, app);
  });

  it("its tooltip says when a recording runs and how many uploads wait", async () => {
    await startRecording(conn);
    await waitFor("the recording tooltip", () => toolTip() === "Korvelle \u2014 recording" || undefined);
    const stopped = await invoke(conn.page, "stop_native_recording");
    expect(stopped.ok, JSON.stringify(stopped.value)).toBe(true);
    const pending = await invoke(conn.page, "pending_upload_count");
    expect(pending).toEqual({ ok: true, value: 1 });
    await waitFor("the pending tooltip", () => toolTip() === "Korvelle \u2014 1 upload(s) pending" || undefined).catch((e) => {
      throw new Error(`${e.message}; the tooltip reads "${toolTip()}"`);
    });
  });

  it("closing the window while its icon shows told the desktop nothing", () => {
    // Every test above closed the window at least once.
    const count = execFileSync("dunstctl", ["count"], { env: { ...process.env, ...desk } }).toString();
    expect(count.match(/\d+/g)).toEqual(["0", "0", "0"]);
  });

  it("Exit in its menu ends Korvelle with status 0 and the item leaves the watcher", async () => {
    const entries = host("menu", item.service, menuPath).entries as Array<{ id: number; label: string }>;
    host("click", item.service, menuPath, String(entries.find((e) => e.label === "Exit")!.id));
    expect(await exitOf(app)).toEqual({ code: 0, signal: null });
    await waitFor("the item to leave the watcher", () => (host("items").items as string[]).length === 0 || undefined);
  });
});

describe("an XEmbed system tray: trayer", () => {
  let xvfb: Xvfb;
  let tray: ChildProcess;
  let app: RunningApp;
  let conn: Connected;
  let work = "";

  // Korvelle's icon window, embedded in the tray.
  const icon = () => insideHost(xvfb.display, "trayer").find((w) => w.cls === "Korvelle" && w.width > 0);

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), "korvelle-tray-xembed-"));
    xvfb = await startXvfb();
    const desk = { ...privateDesktopHome(work), DISPLAY: xvfb.display };
    tray = spawn("trayer", ["--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height", "32"], {
      env: { ...process.env, ...desk },
      stdio: "ignore",
    });
    await waitFor("trayer's window", () => windowTree(xvfb.display).some((w) => w.cls === "trayer" && w.width > 10) || undefined);
    // Without a session bus Qt has no StatusNotifier watcher to ask and embeds its icon.
    app = await startApp(xvfb.display);
    conn = await connect(app);
  });

  afterAll(async () => {
    await stopSession({ app, conn });
    tray?.kill();
    xvfb?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("embeds its icon in the tray", async () => {
    const w = await waitFor("the icon in the tray", icon);
    expect(w.width).toBeGreaterThan(8);
    expect(w.height).toBeGreaterThan(8);
  });

  it("a click on the icon shows the hidden window", async () => {
    await hideMainWindow(xvfb.display, app);
    const w = icon()!;
    clickAt(xvfb.display, w.x + w.width / 2, w.y + w.height / 2);
    await waitShown(xvfb.display, app);
  });

  // The menu opens on the secondary button as a pop-up window of Korvelle's (the largest
  // one shown: a tooltip is one too); its entries share its height.
  const shownPopups = () =>
    appWindows(xvfb.display, app.proc.pid!)
      .filter((w) => w.popup && w.viewable)
      .sort((a, b) => b.width * b.height - a.width * a.height);

  // A menu that opens just as the main window hides may close again at once (the
  // application loses the focus): then the click is made again, as a user would.
  async function menuEntry(index: number, of: number) {
    const w = icon()!;
    let menu: AppWin | undefined;
    for (let attempt = 0; !menu && attempt < 5; attempt++) {
      clickAt(xvfb.display, w.x + w.width / 2, w.y + w.height / 2, 3);
      menu = await waitFor("the tray menu", () => shownPopups().find((p) => p.height > 30), 3000).catch(() => undefined);
    }
    if (!menu) throw new Error("the tray menu did not open on the secondary button");
    clickAt(xvfb.display, menu.x + menu.width / 2, menu.y + (menu.height * (2 * index + 1)) / (2 * of));
  }

  it("Open Korvelle in its menu shows the hidden window", async () => {
    await hideMainWindow(xvfb.display, app);
    await menuEntry(0, 2);
    await waitShown(xvfb.display, app);
  });

  // Qt draws an XEmbed icon's tooltip itself, as a pop-up of its own; its text cannot be
  // read back, but its width follows the text: "Korvelle", then "Korvelle — recording",
  // then "Korvelle — 1 upload(s) pending".
  async function hoverTooltipWidth(wider = 0): Promise<number> {
    const w = icon()!;
    return waitFor(`a tooltip wider than ${wider} px`, async () => {
      // Out and back in, so the pointer rests on the icon anew.
      execFileSync("xdotool", ["mousemove", "600", "600"], { env: { ...process.env, DISPLAY: xvfb.display } });
      await new Promise((r) => setTimeout(r, 200));
      clickAt(xvfb.display, w.x + w.width / 2, w.y + w.height / 2, 0);
      await new Promise((r) => setTimeout(r, 200));
      clickAt(xvfb.display, w.x + w.width / 2 + 1, w.y + w.height / 2, 0); // Qt waits for a move on the icon
      const tip = await waitFor("the tooltip", () => shownPopups().find((p) => p.id !== w.id && p.height < 40), 3000).catch(() => undefined);
      return tip && tip.width > wider ? tip.width : undefined;
    });
  }

  it("its tooltip shows on the icon and grows while a recording runs and when an upload waits", async () => {
    const idle = await hoverTooltipWidth();
    await startRecording(conn);
    const recording = await hoverTooltipWidth(idle);
    const stopped = await invoke(conn.page, "stop_native_recording");
    expect(stopped.ok, JSON.stringify(stopped.value)).toBe(true);
    await hoverTooltipWidth(recording);
  });

  it("Exit in its menu ends Korvelle with status 0", async () => {
    await menuEntry(1, 2);
    expect(await exitOf(app)).toEqual({ code: 0, signal: null });
  });
});
