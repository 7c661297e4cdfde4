// CPU of Korvelle with its web engine processes while the main screen shows a running
// recording (the page's timer ticking), over FFmpeg's CPU in the same stretch; then the
// same with the main window hidden to the tray, and minimised. The app signs in against
// the service stand-in at its built-in address and records with the record button.
// Prints the figures; the last three lines read "app cpu with page over ffmpeg cpu,
// window visible: X", "..., window hidden: X" and "..., window minimised: X".
// Before those, the engine's floor for a ticking page: a bare web view of the same size
// whose clock changes once a second, "bare view ticking once a second over ffmpeg cpu,
// window visible: X", and Korvelle's visible figure over it.
// SECONDS_TO_RECORD sets the length of each (60). ROUNDS=N (1) measures all four N times
// in turn and prints the medians, the bare view's ratio taken in the same round as
// Korvelle's: on a shared machine one stretch can be off by half.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build, commandOf, cpuSeconds, descendants, threadCpuSeconds, freePort, median, root, sleep, startXvfb, waitForPage, evaluate } from "./lib.mjs";

const seconds = Number(process.env.SECONDS_TO_RECORD ?? 60);
const rounds = Math.max(1, Number(process.env.ROUNDS ?? 1));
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

async function startService(dataDir, secret) {
  const args = ["--port", "3000", "--data-dir", dataDir, "--seed", join(root, "devservice", "seed.sample.json"), ...(secret ? ["--jwt-secret-file", secret] : [])];
  const proc = spawn(devservice, args, { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((res, rej) => {
    proc.stdout.once("data", res);
    proc.once("exit", (code) => rej(new Error(`korvelle-devservice exited (${code}); is 127.0.0.1:3000 taken?`)));
  });
  return proc;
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
  const login = await (
    await fetch(`${apiBase}/api/desktop/auth/login`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ email: "dana.reyes@korvelle.test", password: "korvelle-dev-1" }) })
  ).json();
  const port = await freePort();
  const env = { ...process.env, DISPLAY: xvfb.display, HOME: work, XDG_DATA_HOME: join(work, "data"), XDG_CONFIG_HOME: join(work, "config"), QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` };
  if (process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = "1";
  app = spawn(join(build, "korvelle"), [], { env, stdio: "ignore" });
  await waitForPage(port, "document.querySelector('button[type=submit]') !== null", performance.now(), app);
  // Signed in as the page would be, without the cooling reminder over the screen.
  const session = { accessToken: login.accessToken, refreshToken: login.refreshToken, expiresAt: login.expiresAt, email: login.user.email, userId: login.user.id, profileId: login.profile.id, firstName: null, lastName: null };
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
  const total = (pids) => pids.reduce((sum, p) => sum + cpuSeconds(p), 0);

  // CPU of the app's processes (or others') and of FFmpeg over `seconds`, with the
  // busiest parts.
  async function measure(procs = appProcs) {
    const t0 = performance.now();
    const app0 = total(procs), ff0 = cpuSeconds(ffmpeg);
    const byName0 = Object.fromEntries(procs.map((p) => [p, cpuSeconds(p)]));
    const threads0 = Object.fromEntries(procs.map((p) => [p, threadCpuSeconds(p)]));
    await sleep(seconds * 1000);
    const app1 = total(procs), ff1 = cpuSeconds(ffmpeg);
    const window = (performance.now() - t0) / 1000;
    if (!descendants(app.pid).includes(ffmpeg) || ff1 <= ff0) throw new Error("the recording ended during the stretch: its FFmpeg is gone");
    const parts = {};
    for (const p of procs) {
      const name = p === app.pid ? "korvelle" : commandOf(p);
      parts[name] = (parts[name] ?? 0) + (cpuSeconds(p) - byName0[p]) / window;
    }
    // Where it goes: the busiest threads of the processes.
    const threads = [];
    for (const p of procs) {
      const name = p === app.pid ? "korvelle" : `${commandOf(p)} ${p}`;
      for (const [t, s] of Object.entries(threadCpuSeconds(p))) threads.push([`${name}: ${t.replace(/^\d+ /, "")}`, (s - (threads0[p][t] ?? 0)) / window]);
    }
    return { window, app: (app1 - app0) / window, ffmpeg: (ff1 - ff0) / window, ratio: (app1 - app0) / (ff1 - ff0), parts, threads };
  }

  // The main window shown, hidden to the tray (its close button) and minimised, as a
  // window manager would (build/x11-window); each undone before the next.
  const wm = (action) => execFileSync(join(build, "x11-window"), [action, "Korvelle"], { env: { ...process.env, DISPLAY: xvfb.display } });
  const showWindow = () => evaluate(port, "window.__KORVELLE__.invoke('show_app_window', {}).then(() => true)");
  const timerText = () => evaluate(port, "document.querySelector('[data-testid=timer]')?.textContent");
  const variants = [
    { name: "visible", enter: async () => {}, leave: async () => {} },
    { name: "hidden", enter: async () => wm("close"), leave: showWindow },
    { name: "minimised", enter: async () => wm("minimize"), leave: async () => wm("restore") },
  ];
  // The engine's own floor: a bare web view of the same size whose one line of text, a
  // clock, changes once a second, against the same FFmpeg, while Korvelle rests hidden.
  async function measureBareView() {
    wm("close");
    const barePort = await freePort();
    const bare = spawn(join(build, "bench", "bare_webview"), ["--tick"], { env: { ...env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${barePort}` }, stdio: "ignore" });
    try {
      await waitForPage(barePort, "document.getElementById('ready')?.textContent !== '00:00:00'", performance.now(), bare);
      await sleep(2000);
      const floor = await measure(descendants(bare.pid));
      console.log(`bare view ticking, visible: ${floor.window.toFixed(1)} s; bare view with its engine cpu per second: ${floor.app.toFixed(4)} s, ffmpeg: ${floor.ffmpeg.toFixed(4)} s`);
      return floor;
    } finally {
      bare.kill("SIGKILL");
      await new Promise((r) => (bare.exitCode !== null ? r() : bare.once("exit", r)));
      await showWindow();
      await sleep(300);
    }
  }

  const results = [];
  const floors = [];
  for (let round = 0; round < rounds; round++) {
    if (rounds > 1) console.log(`round ${round + 1} of ${rounds}`);
    for (const v of variants) {
      await v.enter();
      await sleep(2000);
      const r = await measure();
      await v.leave();
      await sleep(300);
      const elapsed = Math.floor((Date.now() - recordingStart) / 1000);
      results.push({ ...v, ...r });
      console.log(`window ${v.name}: ${r.window.toFixed(1)} s; timer on showing: ${await timerText()} (recording for ${elapsed} s)`);
      for (const [name, rate] of Object.entries(r.parts).sort((a, b) => b[1] - a[1])) console.log(`  ${name} cpu per second: ${rate.toFixed(4)} s`);
      for (const [name, rate] of r.threads.sort((a, b) => b[1] - a[1]).slice(0, 6)) if (rate > 0) console.log(`    thread ${name}: ${rate.toFixed(4)} s`);
      console.log(`  ffmpeg cpu per second: ${r.ffmpeg.toFixed(4)} s, app with page: ${r.app.toFixed(4)} s`);
    }
    floors.push(await measureBareView());
  }

  await evaluate(port, "document.querySelector('button[aria-label=\"Stop recording\"]').click(), true");
  await waitForPage(port, "document.querySelector('button[aria-label=\"Start recording\"]') !== null", performance.now(), app, 60_000);
  const ratios = (name) => results.filter((r) => r.name === name).map((r) => r.ratio);
  const visible = ratios("visible");
  const over = visible.map((ratio, i) => ratio / floors[i].ratio);
  const each = (xs, digits) => (rounds > 1 ? ` (rounds: ${xs.map((x) => x.toFixed(digits)).join(", ")})` : "");
  console.log(`bare view ticking once a second over ffmpeg cpu, window visible: ${median(floors.map((f) => f.ratio)).toFixed(4)}${each(floors.map((f) => f.ratio), 4)}`);
  console.log(`korvelle visible over the bare ticking view: ${median(over).toFixed(2)}${each(over, 2)}`);
  for (const v of variants) console.log(`app cpu with page over ffmpeg cpu, window ${v.name}: ${median(ratios(v.name)).toFixed(4)}${each(ratios(v.name), 4)}`);
} finally {
  app?.kill("SIGKILL");
  service.kill("SIGTERM");
  xvfb.stop();
  await sleep(500);
  rmSync(work, { recursive: true, force: true });
}
