// The recording frame's memory per display: the app (and its web engine processes,
// FFmpeg left out) idle, then recording with its frames up, on a display with one
// monitor and on one with two. Prints the figures and, last, what a further display's
// frame adds: "frame memory MiB per display: X".
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { median } from "./lib.mjs";
import { evaluate, freePort, pssKiB, screenWindows, sleep } from "./proc_memory.mjs";

const root = new URL("..", import.meta.url).pathname;
const build = process.env.KORVELLE_BUILD_DIR ?? join(root, "build");
const runs = Number(process.env.RUNS ?? 3);
const settle = 4000;

// Xvfb with `monitors` X screens of 1280 x 720, each one display for the app.
async function startDisplay(monitors) {
  const screens = Array.from({ length: monitors }, (_, i) => ["-screen", String(i), "1280x720x24"]).flat();
  const xvfb = spawn("Xvfb", ["-displayfd", "3", ...screens, "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  const display = await new Promise((res) => xvfb.stdio[3].on("data", (d) => res(`:${d.toString().trim()}`)));
  return { display, stop: () => xvfb.kill() };
}

const call = (command, args) =>
  `window.__KORVELLE__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)}).then(() => true, (e) => String(e))`;

async function until(what, probe, ms = 60_000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
    } catch {}
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

async function measure(monitors) {
  const { display, stop } = await startDisplay(monitors);
  const home = mkdtempSync(join(tmpdir(), "korvelle-bench-"));
  const port = await freePort();
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: join(home, "data"), QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` };
  env.DBUS_SESSION_BUS_ADDRESS = "disabled:"; // no session bus, and none started on demand
  if (process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = "1";
  const proc = spawn(join(build, "korvelle"), [], { env, stdio: "ignore" });
  try {
    await until("the page", () => evaluate(port, "window.__KORVELLE__ !== undefined"));
    await sleep(settle);
    const idle = pssKiB(proc.pid, ["ffmpeg"]);
    const started = await evaluate(port, call("start_native_recording", { preset: { width: 640, height: 360, fps: 5, crf: 30 }, allowIdleRecording: true }));
    if (started !== true) throw new Error(`start_native_recording: ${started}`);
    await until("the frames", () => screenWindows(display, monitors, 1280, 720) === monitors);
    await sleep(settle);
    const recording = pssKiB(proc.pid, ["ffmpeg"]);
    await evaluate(port, call("stop_native_recording", {}));
    return { idle, recording };
  } finally {
    proc.kill("SIGKILL");
    await new Promise((r) => proc.once("exit", r));
    rmSync(home, { recursive: true, force: true });
    stop();
  }
}

const mib = (kib) => (kib / 1024).toFixed(1);
const growth = {};
for (const monitors of [1, 2]) {
  const seen = [];
  for (let i = 0; i < runs; i++) {
    const r = await measure(monitors);
    seen.push(r.recording - r.idle);
    console.log(`${monitors} display(s), run ${i + 1}: idle ${mib(r.idle)} MiB, recording with frames ${mib(r.recording)} MiB`);
  }
  growth[monitors] = median(seen);
  console.log(`${monitors} display(s): recording adds ${mib(growth[monitors])} MiB (median of ${runs})`);
}
// A recording itself moves the app's memory by a few MiB either way (the segment
// watcher, the page's recording state, the engine trimming its start-up memory); the
// second display differs from the first only by its frame.
console.log(`frame memory MiB per display: ${mib(growth[2] - growth[1])}`);
