// The green frame round every display while recording, on an X server with two
// screens (the first with a compositing manager, the second without): one click-through
// window covering each, gone after the stop.
import { type ChildProcess, execFileSync, spawn } from "node:child_process";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildDir, connect, type Connected, invoke, type RunningApp, startApp, startXvfb, stopSession, waitFor, x11WindowBin, type Xvfb } from "./harness";

let xvfb: Xvfb;
let app: RunningApp;
let conn: Connected;
let compositor: ChildProcess;
const screens = [
  { width: 1024, height: 720 },
  { width: 800, height: 600 },
];

// Runs an X client on screen `screen` of the test's display.
const x = (cmd: string, args: string[], screen = 0) =>
  execFileSync(cmd, args, { env: { ...process.env, DISPLAY: `${xvfb.display}.${screen}` } }).toString();

// Viewable top-level windows of the app on one screen, with their geometry.
function viewableWindows(screen: number) {
  const out: Array<{ id: string; x: number; y: number; width: number; height: number }> = [];
  for (const line of x("xwininfo", ["-root", "-children"], screen).split("\n")) {
    const m = /^\s+(0x[0-9a-f]+) .*\("korvelle" "Korvelle"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/.exec(line);
    if (!m) continue;
    if (!x("xwininfo", ["-id", m[1]], screen).includes("IsViewable")) continue;
    out.push({ id: m[1], width: Number(m[2]), height: Number(m[3]), x: Number(m[4]), y: Number(m[5]) });
  }
  return out;
}

// The colour of one pixel of a screen as [r, g, b].
const pixel = (screen: number, px: number, py: number) => {
  const out = execFileSync("ffmpeg", ["-loglevel", "error", "-f", "x11grab", "-video_size", "1x1", "-i", `${xvfb.display}.${screen}+${px},${py}`, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]);
  return [...out.subarray(0, 3)];
};

// The colours of one pixel of a screen, ten times a second for `seconds`, as [r, g, b].
const pixelOverTime = (screen: number, px: number, py: number, seconds: number) => {
  const out = execFileSync("ffmpeg", ["-loglevel", "error", "-f", "x11grab", "-framerate", "10", "-video_size", "1x1", "-i", `${xvfb.display}.${screen}+${px},${py}`, "-t", String(seconds), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]);
  const colours: number[][] = [];
  for (let i = 0; i + 3 <= out.length; i += 3) colours.push([...out.subarray(i, i + 3)]);
  return colours;
};

// The app's pages other than the main window's (a frame is painted by the app, no page).
const otherPages = async () => {
  const targets = (await (await fetch(`http://127.0.0.1:${app.debugPort}/json/list`)).json()) as Array<{ type: string; url: string }>;
  return targets.filter((t) => t.type === "page" && !t.url.startsWith("korvelle://app/")).length;
};

beforeAll(async () => {
  xvfb = await startXvfb(screens.map((s) => `${s.width}x${s.height}x24`));
  compositor = spawn("xcompmgr", ["-d", `${xvfb.display}.0`], { stdio: "ignore" });
  x("xsetroot", ["-solid", "#3366cc"], 1);
  app = await startApp(xvfb.display);
  conn = await connect(app);
});

afterAll(async () => {
  await stopSession({ xvfb, app, conn });
  compositor?.kill();
});

// A point on each screen's frame edge.
const edges = [
  [1021, 360],
  [2, 300],
];

const startRecording = async () => {
  const started = await invoke(conn.page, "start_native_recording", {
    startedAtMs: Date.now(),
    preset: { width: 640, height: 360, fps: 5, crf: 30 },
    allowIdleRecording: true,
  });
  expect(started.ok, JSON.stringify(started.value)).toBe(true);
};

// Stops the recording and waits until only the main window (780 wide) is left.
const stopRecording = async () => {
  const stopped = await invoke(conn.page, "stop_native_recording");
  expect(stopped.ok, JSON.stringify(stopped.value)).toBe(true);
  await waitFor("the frames to go", () => [...viewableWindows(0), ...viewableWindows(1)].every((w) => w.width === 780) || undefined, 5000);
};

describe("the recording frame", () => {
  it("covers each monitor with a click-through window while recording and goes with the stop", async () => {
    const { page } = conn;
    // The first screen's desktop, as its compositing manager draws it, before any frame.
    const desktop0 = await waitFor("the first screen composited", () => {
      const seen = pixel(0, 900, 360);
      return seen.some((c) => c !== 0) ? seen : undefined;
    });
    await startRecording();
    const frames = await waitFor("a frame window covering each screen", () => {
      const covering = screens.map((size, i) => viewableWindows(i).find((w) => w.x === 0 && w.y === 0 && w.width === size.width && w.height === size.height));
      return covering.every(Boolean) ? covering.map((w, i) => ({ ...w!, screen: i })) : undefined;
    });
    for (const f of frames) {
      const props = x("xprop", ["-id", f.id], f.screen);
      expect(props).toMatch(/_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_STICKY/);
      expect(props).toMatch(/_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_SKIP_TASKBAR/);
      expect(props).toMatch(/_NET_WM_DESKTOP\(CARDINAL\) = 4294967295/);
    }

    // Hints another program takes off come back, and a window raised over the frame goes
    // back beneath it, within a few of the app's half-second rounds.
    const frame0 = frames.find((f) => f.screen === 0)!;
    const main0 = viewableWindows(0).find((w) => w.width === 780)!;
    x("xprop", ["-id", frame0.id, "-f", "_NET_WM_STATE", "32a", "-set", "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"]);
    x("xprop", ["-id", frame0.id, "-f", "_NET_WM_DESKTOP", "32c", "-set", "_NET_WM_DESKTOP", "0"]);
    x("xdotool", ["windowraise", main0.id]);
    // Top-level windows from the top of the stack down (xwininfo lists them so).
    const stacking = () => x("xwininfo", ["-root", "-children"]).split("\n").map((l) => /^\s+(0x[0-9a-f]+) /.exec(l)?.[1]).filter(Boolean);
    await waitFor("the frame back on top and its hints back", () => {
      const order = stacking();
      const props = x("xprop", ["-id", frame0.id]);
      return order.indexOf(frame0.id) < order.indexOf(main0.id) &&
        /_NET_WM_STATE_STICKY/.test(props) && /_NET_WM_STATE_SKIP_PAGER/.test(props) && /_NET_WM_DESKTOP\(CARDINAL\) = 4294967295/.test(props)
        ? true
        : undefined;
    }, 5000);

    // Without a compositing manager the window is cut down to its edge, so the display
    // stays visible through its middle instead of turning black.
    const [middle, edge] = await waitFor("the second screen's frame drawn", () => {
      const seen = [pixel(1, 400, 300), pixel(1, 2, 300)];
      return seen[1][1] > 100 ? seen : undefined;
    });
    expect(middle).toEqual([0x33, 0x66, 0xcc]);
    expect(edge[1]).toBeGreaterThan(edge[0] + 50);
    expect(edge[1]).toBeGreaterThan(edge[2] + 50);

    // With a compositing manager the frame is drawn over the desktop: the edge green,
    // the display beyond the glow untouched.
    const [farIn, rightEdge] = await waitFor("the first screen's frame drawn", () => {
      const seen = [pixel(0, 900, 360), pixel(0, 1021, 360)];
      return seen[1][1] > 100 ? seen : undefined;
    });
    expect(farIn).toEqual(desktop0);
    expect(rightEdge[1]).toBeGreaterThan(rightEdge[0] + 50);
    expect(rightEdge[1]).toBeGreaterThan(rightEdge[2] + 50);

    // The frames are painted by the app itself: no web page behind them.
    expect(await otherPages()).toBe(0);

    // The frame pulses in steps between full and dimmed: the edge shows more than one
    // green. One grab samples it ten times a second, well under a step, for a whole
    // cycle: separate grabs each take about a second on a loaded machine, and one every
    // half cycle sees only the two steps that share the same green.
    const greens: number[] = [];
    for (let round = 0; round < 4 && new Set(greens).size < 2; ++round) greens.push(...pixelOverTime(1, 2, 300, 3).map((c) => c[1]));
    expect(new Set(greens).size, `greens seen: ${greens.join(" ")}`).toBeGreaterThan(1);

    // A click on the frame's edge reaches the main window beneath.
    await page.evaluate(() => {
      (window as unknown as { __clicks: number[][] }).__clicks = [];
      document.addEventListener("mousedown", (e) => (window as unknown as { __clicks: number[][] }).__clicks.push([e.screenX, e.screenY]), true);
    });
    const main = viewableWindows(0).find((w) => w.width === 780)!;
    expect(main).toMatchObject({ x: 0 });  // beneath the frame's left edge
    x("xdotool", ["mousemove", "2", String(main.y + 200), "click", "1"]);
    const clicks = await waitFor("the click in the page", () =>
      page.evaluate(() => ((window as unknown as { __clicks: number[][] }).__clicks.length > 0 ? (window as unknown as { __clicks: number[][] }).__clicks : undefined)),
    );
    expect(clicks[0]).toEqual([2, main.y + 200]);

    // What the frame looks like over the page, for the docs.
    await new Promise((r) => setTimeout(r, 1500));
    x("ffmpeg", ["-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1024x720", "-i", `${xvfb.display}.0+0,0`, "-frames:v", "1", join(buildDir, "recording-frame.png")]);

    // Every window of the app asked to close, as a panel's "close all" or a tool closing
    // windows by name would: the main window goes to the tray, the frames stay up.
    for (const screen of [0, 1])
      for (const title of ["Korvelle", "Korvelle recording frame"]) {
        try {
          x(x11WindowBin, ["close", title], screen);
        } catch {
          // no window of that title on this screen
        }
      }
    await new Promise((r) => setTimeout(r, 1500));
    expect(viewableWindows(0).filter((w) => w.width === screens[0].width && w.height === screens[0].height)).toHaveLength(1);
    expect(pixel(1, 2, 300)[1]).toBeGreaterThan(100); // the second screen's edge still green

    await stopRecording();
    expect(pixel(1, 2, 300)).toEqual([0x33, 0x66, 0xcc]);
  });

  it("still pulses half a minute on, with or without a compositing manager", async () => {
    // The X server times the pulse's steps, handed to it some twenty seconds at a time:
    // the pulse goes on past the first of them.
    await startRecording();
    for (const screen of [0, 1]) await waitFor(`the frame on screen ${screen}`, () => pixel(screen, edges[screen][0], edges[screen][1])[1] > 100 || undefined);
    await new Promise((r) => setTimeout(r, 30_000));
    for (const screen of [0, 1]) {
      const greens = new Set(pixelOverTime(screen, edges[screen][0], edges[screen][1], 3).map((c) => c[1]));
      // More than one level, and no more than the pulse's three.
      expect(greens.size, `greens seen on screen ${screen}: ${[...greens].join(" ")}`).toBeGreaterThan(1);
      expect(greens.size, `greens seen on screen ${screen}: ${[...greens].join(" ")}`).toBeLessThanOrEqual(3);
    }
    await stopRecording();
  });

  it("a frame another program destroys or unmaps is back within a second while recording, and none after the stop", async () => {
    const { page } = conn;
    await startRecording();
    // The frame covering a screen, once its edge shows green.
    const shownFrame = (screen: number) => {
      const size = screens[screen];
      const frame = viewableWindows(screen).find((w) => w.x === 0 && w.y === 0 && w.width === size.width && w.height === size.height);
      return frame && pixel(screen, edges[screen][0], edges[screen][1])[1] > 100 ? frame : undefined;
    };
    for (const screen of [0, 1]) await waitFor(`the frame on screen ${screen}`, () => shownFrame(screen));

    for (const action of ["destroy", "unmap"])
      for (const screen of [0, 1]) {
        const before = shownFrame(screen)!;
        x(x11WindowBin, [action, before.id], screen);
        const after = await waitFor(`a frame back on screen ${screen} after ${action}`, () => {
          const frame = shownFrame(screen);
          return frame && frame.id !== before.id ? frame : undefined;
        }, 5000);
        const props = x("xprop", ["-id", after.id], screen);
        expect(props).toContain('"Korvelle recording frame"');
        expect(props).toMatch(/_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_ABOVE/);
      }
    expect(await invoke(page, "is_native_recording_active")).toEqual({ ok: true, value: true });

    await stopRecording();
    await new Promise((r) => setTimeout(r, 2000));
    expect([...viewableWindows(0), ...viewableWindows(1)].filter((w) => w.width !== 780)).toEqual([]);
    expect(pixel(1, 2, 300)).toEqual([0x33, 0x66, 0xcc]);
  });
});
