// CPU of Korvelle with its web engine processes while it records, in four states of its
// main window, against the web engine's own floor measured beside it. The app signs in
// against the service stand-in at its built-in address and records with the record
// button; the main screen shows the running timer. Every stretch checks that the green
// recording frame is drawn (a pixel of its edge on the screen) at its start and end, and
// fails otherwise. Each round measures, one after the other:
//   visible    the main window shown, its timer ticking;
//   bare       a bare web view of the same size whose clock changes once a second, with
//              Korvelle's window hidden (visible and bare swap places every round, so
//              neither always comes first);
//   side by side  Korvelle's window and the bare ticking view both shown, the bare view
//              over part of Korvelle's window, measured at once;
//   covered    another window fully over the main window (no compositing manager);
//   hidden     the main window closed to the tray;
//   minimised  the main window iconified;
//   bare hidden, bare minimised  the bare ticking view closed (it hides and goes on)
//              and iconified, with Korvelle's window hidden: the engine's own floor
//              for a window nobody sees.
// The window is acted on by its X window id alone (build/x11-window), never by title.
// Prints each stretch's figures in ms of CPU per second and in wake-ups per second (the
// threads' voluntary context switches: on a shared machine a steadier count of what a
// process does than its CPU time), then the medians over the rounds, each ratio with the
// absolute figures it was taken from:
//   "app cpu with page over bare ticking view, window visible: X": Korvelle's CPU over the
//     bare view's in the adjacent stretch of the same round;
//   "app cpu with page over bare ticking view side by side, window visible: X": the same
//     with both measured at once, so the machine's other load falls on both alike;
//   "app cpu with page over ffmpeg cpu, window covered|hidden|minimised: X": Korvelle's CPU
//     over FFmpeg's in the same stretch;
//   "bare view over ffmpeg cpu, window hidden|minimised: X": the same for the bare view,
//     beside Korvelle's wake-ups and the bare view's, the floor under Korvelle's figure.
// STRETCH_SECONDS sets each stretch (20), ROUNDS the rounds (3): about nine minutes.
// STRETCHES picks some of them by name, comma-separated (for example "visible,bare" while
// working on the shown window); only their figures are printed.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build, commandOf, cpuMeter, descendants, threadWakeups, freePort, median, signInSample, sleep, startService, startXvfb, waitForPage, evaluate } from "./lib.mjs";

const seconds = Number(process.env.STRETCH_SECONDS ?? 20);
const rounds = Math.max(1, Number(process.env.ROUNDS ?? 3));
const ALL_STRETCHES = ["visible", "bare", "side by side", "covered", "hidden", "minimised", "bare hidden", "bare minimised"];
const picked = process.env.STRETCHES ? process.env.STRETCHES.split(",").map((n) => n.trim()) : ALL_STRETCHES;
for (const name of picked) if (!ALL_STRETCHES.includes(name)) throw new Error(`STRETCHES: no stretch named "${name}" (there are: ${ALL_STRETCHES.join(", ")})`);
const wanted = (name) => picked.includes(name);
const apiBase = "http://127.0.0.1:3000";

const devservice = join(build, "devservice", "korvelle-devservice");

// The page keeps a live channel to the sign-in and realtime back end only when its build
// names this stand-in with the key of the stand-in's secret: after scripts/run, the
// secret in build/run/devservice. Then the bench's stand-in uses that secret, and the
// page runs as a signed-in user's would; otherwise the page falls back to polling.
const runSecret = join(build, "run", "devservice", "jwt-secret");
function buildSetting(name) {
  try {
    return new RegExp(`^${name}:[A-Z]+=(.*)$`, "m").exec(readFileSync(join(build, "CMakeCache.txt"), "utf8"))?.[1] ?? "";
  } catch {
    return "";
  }
}
function liveChannelSecret() {
  if (!existsSync(runSecret) || buildSetting("KORVELLE_SUPABASE_URL") !== apiBase) return null;
  const scratch = mkdtempSync(join(tmpdir(), "korvelle-bench-key-"));
  try {
    const key = execFileSync(devservice, ["--data-dir", scratch, "--jwt-secret-file", runSecret, "--print-anon-key"], { encoding: "utf8" }).trim();
    return key === buildSetting("KORVELLE_SUPABASE_ANON_KEY") ? runSecret : null;
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}

const work = mkdtempSync(join(tmpdir(), "korvelle-bench-page-"));
const xvfb = await startXvfb("1280x720x24");
const secret = liveChannelSecret();
console.log(
  secret
    ? "page's live channel to the back end: up (the build names this stand-in and its key)"
    : "page's live channel to the back end: none, the page polls (the build names no back end, or another one; scripts/run builds one that matches)",
);
const service = await startService(join(work, "service"), secret);
let app;
try {
  const port = await freePort();
  const env = { ...process.env, DISPLAY: xvfb.display, HOME: work, XDG_DATA_HOME: join(work, "data"), XDG_CONFIG_HOME: join(work, "config"), QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` };
  if (process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = "1";
  app = spawn(join(build, "korvelle"), [], { env, stdio: "ignore" });
  await waitForPage(port, "document.querySelector('button[type=submit]') !== null", performance.now(), app);
  // Signed in as the page would be, without the cooling reminder over the screen.
  const session = await signInSample(apiBase);
  await evaluate(
    port,
    `(async () => {
      localStorage.setItem("korvelle:cooling-fan-dismissed", "1");
      await window.__KORVELLE__.invoke("store_desktop_session", { apiBase: ${JSON.stringify(apiBase)}, session: ${JSON.stringify(session)} });
      location.reload();
      return true;
    })()`,
  );
  await sleep(500);
  await waitForPage(port, "document.querySelector('button[aria-label=\"Start recording\"]')?.disabled === false", performance.now(), app);
  await evaluate(port, "document.querySelector('button[aria-label=\"Start recording\"]').click(), true");
  await waitForPage(port, "document.querySelector('[data-testid=status-label]')?.textContent === 'Recording'", performance.now(), app);
  if (secret) {
    // Both of the account's channels joined, as for a signed-in user.
    const joined = async () => ((await (await fetch(`${apiBase}/__inspect/realtime`)).json()).channels ?? []).filter((c) => /realtime:desktop-(shifts|quota):/.test(c.topic)).length;
    const until = performance.now() + 30_000;
    while ((await joined()) < 2 && performance.now() < until) await sleep(250);
    console.log(`page's live channels joined: ${await joined()} of 2`);
  }
  const recordingStart = Number(await evaluate(port, "sessionStorage.getItem('korvelle.recording.startedAt')")) || Date.now();
  await sleep(2000); // past the start

  const tree = descendants(app.pid);
  const ffmpeg = tree.find((p) => commandOf(p) === "ffmpeg");
  if (!ffmpeg) throw new Error("no ffmpeg under the app");
  const appProcs = tree.filter((p) => p !== ffmpeg);

  // CPU of the app's processes (or others') and of FFmpeg over `seconds`, to the
  // nanosecond, with the busiest parts.
  async function measure(procs = appProcs) {
    const t0 = performance.now();
    const meter = cpuMeter([...procs, ffmpeg]);
    const wakeups0 = Object.fromEntries(procs.map((p) => [p, threadWakeups(p)]));
    await sleep(seconds * 1000);
    const used = meter.stop();
    const window = (performance.now() - t0) / 1000;
    const ff = used.byPid[ffmpeg] ?? 0;
    if (!descendants(app.pid).includes(ffmpeg) || ff <= 0) throw new Error("the recording ended during the stretch: its FFmpeg is gone");
    const parts = {};
    let appSeconds = 0;
    for (const p of procs) {
      const name = p === app.pid ? "korvelle" : commandOf(p);
      parts[name] = (parts[name] ?? 0) + (used.byPid[p] ?? 0) / window;
      appSeconds += used.byPid[p] ?? 0;
    }
    // Where it goes: the busiest threads of the processes.
    const threads = [];
    let wakeups = 0;
    for (const p of procs) {
      const name = p === app.pid ? "korvelle" : `${commandOf(p)} ${p}`;
      const woken = threadWakeups(p);
      for (const [t, s] of Object.entries(used.byThread[p] ?? {})) {
        const w = ((woken[t] ?? 0) - (wakeups0[p][t] ?? 0)) / window;
        wakeups += w;
        threads.push([`${name}: ${t.replace(/^\d+ /, "")}`, s / window, w]);
      }
    }
    return { window, app: appSeconds / window, ffmpeg: ff / window, ratio: appSeconds / ff, parts, threads, wakeups };
  }

  // The main window, by its X window id: the shown window titled "Korvelle" (Qt keeps a
  // hidden 1x1 leader of the same title; the recording frames have their own title).
  const x11 = (...args) => execFileSync(join(build, "x11-window"), args, { env: { ...process.env, DISPLAY: xvfb.display }, encoding: "utf8" });
  const windowsTitled = (title) => {
    try {
      return x11("list", title).trim().split("\n").map((l) => {
        const [id, state, geometry] = l.split(" ");
        const [w, h] = geometry.split("+")[0].split("x").map(Number);
        return { id, state, w, h };
      });
    } catch {
      return []; // none with that title
    }
  };
  const shown = windowsTitled("Korvelle").filter((w) => w.state === "viewable").sort((a, b) => b.w * b.h - a.w * a.h);
  if (!shown.length) throw new Error("no shown window titled Korvelle");
  const mainWindow = shown[0].id;
  const frames = windowsTitled("Korvelle recording frame").filter((w) => w.state === "viewable");
  console.log(`main window: ${mainWindow} (${shown[0].w}x${shown[0].h}); windows titled "Korvelle": ${shown.length} shown; recording frames shown: ${frames.length}`);

  // The frame's edge at the screen's bottom right corner, away from the main window and
  // from the window that covers it.
  const edge = [1277, 717];
  const frameDrawn = () => {
    const [r, g, b] = x11("pixel", ...edge.map(String)).trim().split(" ").map(Number);
    return { drawn: g > 100 && g > r + 50 && g > b + 30, colour: `${r} ${g} ${b}` };
  };
  const requireFrame = (stretch, when) => {
    const { drawn, colour } = frameDrawn();
    if (!drawn) throw new Error(`the ${stretch} stretch failed: the recording frame is not drawn at its ${when} (the pixel at ${edge.join(",")} is ${colour}, not green)`);
  };

  const wm = (action) => x11(action, mainWindow);
  const windowState = () => x11("state", mainWindow).trim();
  const showWindow = () => evaluate(port, "window.__KORVELLE__.invoke('show_app_window', {}).then(() => true)");
  const timerText = () => evaluate(port, "document.querySelector('[data-testid=timer]')?.textContent");
  let cover = null;
  const variants = {
    visible: { enter: async () => {}, leave: async () => {} },
    covered: {
      enter: async () => {
        cover = spawn(join(build, "x11-window"), ["cover", mainWindow], { env: { ...process.env, DISPLAY: xvfb.display }, stdio: ["ignore", "pipe", "inherit"] });
        await new Promise((res, rej) => {
          cover.stdout.once("data", res);
          cover.once("exit", (code) => rej(new Error(`x11-window cover exited (${code}): the main window is not shown`)));
        });
      },
      leave: async () => {
        cover.kill("SIGTERM");
        await new Promise((r) => (cover.exitCode !== null ? r() : cover.once("exit", r)));
      },
    },
    hidden: { enter: async () => wm("close"), leave: showWindow },
    minimised: { enter: async () => wm("minimize"), leave: async () => wm("restore") },
  };

  const ms = (x) => `${(x * 1000).toFixed(1)} ms/s`;
  function report(name, r) {
    for (const [part, rate] of Object.entries(r.parts).sort((a, b) => b[1] - a[1])) console.log(`  ${part}: ${ms(rate)}`);
    for (const [thread, rate, woken] of r.threads.sort((a, b) => b[1] - a[1] || b[2] - a[2]).slice(0, 6))
      if (rate > 0 || woken > 0) console.log(`    thread ${thread}: ${ms(rate)}, ${woken.toFixed(1)} wake-ups/s`);
    console.log(`  ${name}: ${ms(r.app)}, ${r.wakeups.toFixed(1)} wake-ups/s, ffmpeg ${ms(r.ffmpeg)}, over ffmpeg ${r.ratio.toFixed(4)}`);
  }

  async function measureKorvelle(name) {
    const v = variants[name];
    await v.enter();
    try {
      await sleep(2000);
      requireFrame(name, "start");
      const r = await measure();
      requireFrame(name, "end");
      const state = windowState();
      console.log(`window ${name}: ${r.window.toFixed(1)} s, the main window ${state}, the frame drawn; recording for ${Math.floor((Date.now() - recordingStart) / 1000)} s`);
      report("korvelle with page", r);
      return r;
    } finally {
      await v.leave();
      await sleep(300);
      if (windowState() !== "viewable") throw new Error(`the main window ${mainWindow} did not come back after the ${name} stretch`);
      console.log(`  timer on showing again: ${await timerText()}`);
    }
  }

  // The engine's own floor: a bare web view of the same size whose one line of text, a
  // clock, changes once a second, against the same FFmpeg, while Korvelle rests hidden;
  // shown, closed (it hides, as Korvelle's window does) or iconified.
  // Runs `body(bare, viewId)` with a bare ticking web view started and its page ticking
  // (viewId: its shown window), and ends the view after.
  async function withBareView(body) {
    const barePort = await freePort();
    const bare = spawn(join(build, "bench", "bare_webview"), ["--tick"], { env: { ...env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${barePort}` }, stdio: "ignore" });
    try {
      await waitForPage(barePort, "document.getElementById('ready')?.textContent !== '00:00:00'", performance.now(), bare);
      const [view] = windowsTitled("bare_webview").filter((w) => w.state === "viewable").sort((a, b) => b.w * b.h - a.w * a.h);
      if (!view) throw new Error("no shown window of the bare view");
      return await body(bare, view.id);
    } finally {
      bare.kill("SIGKILL");
      await new Promise((r) => (bare.exitCode !== null ? r() : bare.once("exit", r)));
    }
  }

  async function measureBareView(state = "visible") {
    wm("close");
    try {
      return await withBareView(async (bare, view) => {
        if (state !== "visible") x11(state === "hidden" ? "close" : "minimize", view);
        await sleep(2000);
        requireFrame("bare", "start");
        const r = await measure(descendants(bare.pid));
        requireFrame("bare", "end");
        if (bare.exitCode !== null) throw new Error(`the bare view ended during its ${state} stretch`);
        console.log(`bare view ticking, ${state}: ${r.window.toFixed(1)} s, the frame drawn`);
        report("bare view with its engine", r);
        return r;
      });
    } finally {
      await showWindow();
      await sleep(300);
    }
  }

  // Korvelle's main window and the bare ticking view shown at once, the bare view over
  // part of Korvelle's window (neither is fully covered, so neither rests), measured by one
  // meter: whatever else the machine does meanwhile weighs on both alike. (On this shared
  // machine the CPU time of the same work moves by half between stretches a minute apart,
  // FFmpeg's with it.)
  function measureSideBySide() {
    return withBareView(async (bare, view) => {
      x11("move", view, "500", "150");
      await sleep(2000);
      requireFrame("side by side", "start");
      const bareProcs = descendants(bare.pid);
      const t0 = performance.now();
      const meter = cpuMeter([...appProcs, ...bareProcs]);
      await sleep(seconds * 1000);
      const used = meter.stop();
      const window = (performance.now() - t0) / 1000;
      requireFrame("side by side", "end");
      if (windowState() !== "viewable") throw new Error("Korvelle's main window was not shown through the side-by-side stretch");
      if (bare.exitCode !== null) throw new Error("the bare view ended during the side-by-side stretch");
      const sum = (pids) => pids.reduce((total, p) => total + (used.byPid[p] ?? 0), 0) / window;
      const r = { korvelle: sum(appProcs), bare: sum(bareProcs) };
      console.log(`side by side: ${window.toFixed(1)} s, both shown, the frame drawn: korvelle with page ${ms(r.korvelle)}, bare view ${ms(r.bare)}, over bare ${(r.korvelle / r.bare).toFixed(2)}`);
      return r;
    });
  }

  const results = { visible: [], bare: [], "side by side": [], covered: [], hidden: [], minimised: [], "bare hidden": [], "bare minimised": [] };
  for (let round = 0; round < rounds; round++) {
    console.log(`round ${round + 1} of ${rounds}`);
    const pair = round % 2 ? ["bare", "visible"] : ["visible", "bare"];
    for (const name of [...pair, "side by side", "covered", "hidden", "minimised", "bare hidden", "bare minimised"].filter(wanted))
      results[name].push(
        name === "side by side" ? await measureSideBySide() : name.startsWith("bare") ? await measureBareView(name.split(" ")[1]) : await measureKorvelle(name),
      );
  }

  await evaluate(port, "document.querySelector('button[aria-label=\"Stop recording\"]').click(), true");
  await waitForPage(port, "document.querySelector('button[aria-label=\"Start recording\"]') !== null", performance.now(), app, 60_000);

  const list = (xs, f) => xs.map(f).join(", ");
  const overBare = results.visible.map((r, i) => r.app / results.bare[i]?.app);
  if (wanted("visible") && wanted("bare")) console.log(
    `app cpu with page over bare ticking view, window visible: ${median(overBare).toFixed(2)} ` +
      `(korvelle ${ms(median(results.visible.map((r) => r.app)))}, bare view ${ms(median(results.bare.map((r) => r.app)))}; ` +
      `rounds: ${list(overBare.map((x, i) => [x, results.visible[i].app, results.bare[i].app]), ([x, k, b]) => `${x.toFixed(2)} = ${(k * 1000).toFixed(1)}/${(b * 1000).toFixed(1)}`)})`,
  );
  const pairs = results["side by side"];
  if (pairs.length) {
    const over = pairs.map((r) => r.korvelle / r.bare);
    console.log(
      `app cpu with page over bare ticking view side by side, window visible: ${median(over).toFixed(2)} ` +
        `(korvelle ${ms(median(pairs.map((r) => r.korvelle)))}, bare view ${ms(median(pairs.map((r) => r.bare)))}; ` +
        `rounds: ${list(pairs, (r) => `${(r.korvelle / r.bare).toFixed(2)} = ${(r.korvelle * 1000).toFixed(1)}/${(r.bare * 1000).toFixed(1)}`)})`,
    );
  }
  for (const name of ["visible", "covered", "hidden", "minimised"]) {
    const rs = results[name];
    if (name === "visible" && wanted("bare")) console.log(`bare ticking view over ffmpeg cpu: ${median(results.bare.map((r) => r.ratio)).toFixed(4)} (bare view ${ms(median(results.bare.map((r) => r.app)))}, ffmpeg ${ms(median(results.bare.map((r) => r.ffmpeg)))})`);
    if (rs.length) console.log(
      `app cpu with page over ffmpeg cpu, window ${name}: ${median(rs.map((r) => r.ratio)).toFixed(4)} ` +
        `(app ${ms(median(rs.map((r) => r.app)))}, ffmpeg ${ms(median(rs.map((r) => r.ffmpeg)))}; rounds: ${list(rs, (r) => `${r.ratio.toFixed(4)} = ${(r.app * 1000).toFixed(1)}/${(r.ffmpeg * 1000).toFixed(1)}`)})`,
    );
  }
  // The floor under the last two: what the engine alone costs in a window nobody sees.
  for (const name of ["hidden", "minimised"]) {
    const rs = results[`bare ${name}`];
    if (rs.length && results[name].length) console.log(
      `bare view over ffmpeg cpu, window ${name}: ${median(rs.map((r) => r.ratio)).toFixed(4)} ` +
        `(bare view ${ms(median(rs.map((r) => r.app)))}, ffmpeg ${ms(median(rs.map((r) => r.ffmpeg)))}; ` +
        `wake-ups/s: korvelle ${median(results[name].map((r) => r.wakeups)).toFixed(1)}, bare view ${median(rs.map((r) => r.wakeups)).toFixed(1)})`,
    );
  }
} finally {
  app?.kill("SIGKILL");
  service.kill("SIGTERM");
  xvfb.stop();
  await sleep(500);
  rmSync(work, { recursive: true, force: true });
}
