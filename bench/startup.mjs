// Start-up time (launch -> interactive page), the CPU spent until then, and memory (PSS
// of the app and its web engine processes, main window idle) of Korvelle and of a bare Qt
// WebEngine window that keeps its profile on disk as Korvelle does. Both are launched
// first (a fresh home) and again (the same home: the engine's stores on disk, Korvelle's
// settings), the two programs taking turns, the one to go first swapping every run. Then
// Korvelle with a stored session, twice more: its first signed-in start, and a later one
// (the account view of the last start kept), each until its main screen shows.
// Prints every figure's median with its spread (lowest - highest), then:
//   "startup ratio: X"         later launches, to the sign-in screen over the bare page;
//   "startup cpu ratio: X"     the CPU until then, same launches;
//   "memory ratio: X"          PSS of later launches, settled 12 s after the page was
//                              ready (then "memory ratio 4 s after start: X", with the
//                              raster buffers of the first screen's fade still kept);
//   "signed-in start to main screen over bare start: X"  a later signed-in start until
//                              the main screen shows, over the bare view's later launch.
// The stand-in answers the account request after SERVICE_DELAY_MS (300), about a hosted
// service's round trip; the line "later signed-in starts showing the cached view first"
// counts those whose main screen came up "Updating…", before the answer.
// RUNS=N sets the runs (5). Needs the app's built-in service address, 127.0.0.1:3000
// (bench/startup runs this in a private network namespace).
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build, cpuSeconds, descendants, evaluate, freePort, median, signInSample, sleep, startService, startXvfb, waitForPage } from "./lib.mjs";

const runs = Number(process.env.RUNS ?? 5);
const serviceDelayMs = Number(process.env.SERVICE_DELAY_MS ?? 300);
const apiBase = "http://127.0.0.1:3000";
// When a later launch's memory is taken again, settled: the engine keeps the raster
// buffers a screen change used (Korvelle's screens fade in; the bare page does not) for
// some seconds after their last use, then lets them go.
const SETTLED_MS = 12_000;

function pssKiB(pid) {
  let total = 0;
  for (const p of descendants(pid)) {
    try {
      const m = readFileSync(`/proc/${p}/smaps_rollup`, "utf8").match(/^Pss:\s+(\d+) kB/m);
      if (m) total += Number(m[1]);
    } catch {}
  }
  return total;
}

// One launch of `bin` with `args` in `home`, until `expression` is true in its page; then
// `before` (given the DevTools port) runs, the window idles `idleMs` and its memory is
// taken; with `settledMs`, taken again that long after the page was ready.
async function launch(display, home, bin, args, expression, before = async () => {}, idleMs = 4000, settledMs = 0) {
  const port = await freePort();
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_CONFIG_HOME: join(home, "config"), QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` };
  if (process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = "1";
  const t0 = performance.now();
  const proc = spawn(bin, args, { env, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr += d.toString()));
  try {
    const ms = await waitForPage(port, expression, t0, proc);
    const cpu = descendants(proc.pid).reduce((sum, p) => sum + cpuSeconds(p), 0);
    await before(port);
    const ready = performance.now();
    await sleep(idleMs);
    const pss = pssKiB(proc.pid);
    let settled = null;
    if (settledMs) {
      await sleep(Math.max(0, settledMs - (performance.now() - ready)));
      settled = pssKiB(proc.pid);
    }
    const firstLabel = await evaluate(port, "window.__firstLabel ?? null");
    return { ms, cpu, pss, settled, firstLabel, backend: drawingBackend(stderr) };
  } finally {
    proc.kill("SIGKILL");
    await new Promise((r) => (proc.exitCode !== null || proc.signalCode !== null ? r() : proc.once("exit", r)));
  }
}

// How the web engine drew, from the context report it writes to standard error.
function drawingBackend(stderr) {
  const gl = /GL Type: (\S+)/.exec(stderr)?.[1];
  const rhi = /QSG RHI Backend: (\S+)/.exec(stderr)?.[1];
  const supported = /Using Supported QSG Backend: (\S+)/.exec(stderr)?.[1];
  if (!gl) return "unknown (no engine report)";
  const windows = supported === "yes" ? `windows through ${rhi}` : "windows in software";
  return gl === "disabled" ? `software, no OpenGL (${windows})` : `OpenGL ${gl} (${windows})`;
}

const signInScreen = "document.querySelector('button[type=submit]')?.textContent === 'Sign In'";
// Also keeps the status label the main screen first showed.
const mainScreen = `(() => {
  const shown = document.querySelector('[data-testid=main-screen]') !== null;
  if (shown) window.__firstLabel ??= document.querySelector('[data-testid=status-label]')?.textContent ?? '';
  return shown;
})()`;

// The bare view: a first and a later launch in one home.
async function bare(display) {
  const home = mkdtempSync(join(tmpdir(), "korvelle-bench-"));
  try {
    const args = ["--profile", join(home, "profile")];
    const expr = "document.getElementById('ready') !== null";
    const bin = join(build, "bench", "bare_webview");
    return { first: await launch(display, home, bin, args, expr), later: await launch(display, home, bin, args, expr, undefined, 4000, SETTLED_MS) };
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

// Korvelle: a first and a later launch to the sign-in screen, the session stored during
// the later one (as a sign-in would), then a first and a later signed-in start.
async function korvelle(display) {
  const home = mkdtempSync(join(tmpdir(), "korvelle-bench-"));
  const bin = join(build, "korvelle");
  try {
    const first = await launch(display, home, bin, [], signInScreen);
    const session = await signInSample(apiBase);
    const store = (port) =>
      evaluate(
        port,
        `(async () => {
          localStorage.setItem("korvelle:cooling-fan-dismissed", "1");
          await window.__KORVELLE__.invoke("store_desktop_session", { apiBase: ${JSON.stringify(apiBase)}, session: ${JSON.stringify(session)} });
          return true;
        })()`,
      );
    const later = await launch(display, home, bin, [], signInScreen, store, 4000, SETTLED_MS);
    // The engine writes the page's storage to disk some seconds after a change: this
    // start idles long enough for the account view it cached to be there for the next.
    const signedInFirst = await launch(display, home, bin, [], mainScreen, undefined, 8000);
    const signedInLater = await launch(display, home, bin, [], mainScreen);
    return { first, later, signedInFirst, signedInLater };
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

const xvfb = await startXvfb();
const serviceData = mkdtempSync(join(tmpdir(), "korvelle-bench-service-"));
const service = await startService(serviceData);
try {
  const fault = await fetch(`${apiBase}/__control/faults`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ kind: "delay", path: "^/api/desktop/me$", delayMs: serviceDelayMs }),
  });
  if (!fault.ok) throw new Error(`the stand-in refused the account request's delay (${fault.status})`);
  const seen = { bare: [], korvelle: [] };
  for (let i = 0; i < runs; i++) {
    for (const name of i % 2 ? ["korvelle", "bare"] : ["bare", "korvelle"]) seen[name].push(name === "bare" ? await bare(xvfb.display) : await korvelle(xvfb.display));
  }
  const spread = (xs, f = (x) => x.toFixed(0)) => `${f(median(xs))} (${f(Math.min(...xs))} - ${f(Math.max(...xs))})`;
  const of = (name, launch, key) => seen[name].map((r) => r[launch][key]);
  const launches = [
    ["bare webview", "bare", "first", "first launch"],
    ["bare webview", "bare", "later", "later launch"],
    ["korvelle", "korvelle", "first", "first launch, sign-in screen"],
    ["korvelle", "korvelle", "later", "later launch, sign-in screen"],
    ["korvelle", "korvelle", "signedInFirst", "first signed-in start, main screen"],
    ["korvelle", "korvelle", "signedInLater", "later signed-in start, main screen"],
  ];
  console.log(`medians of ${runs} runs, (lowest - highest):`);
  for (const [label, name, key, what] of launches) {
    console.log(
      `${label}, ${what}: start-up ${spread(of(name, key, "ms"))} ms, CPU until then ${spread(of(name, key, "cpu"), (x) => (x * 1000).toFixed(0))} ms, ` +
        `idle PSS ${spread(of(name, key, "pss"), (x) => (x / 1024).toFixed(1))} MiB` +
        (key === "later" ? `, settled ${spread(of(name, key, "settled"), (x) => (x / 1024).toFixed(1))} MiB` : ""),
    );
  }
  for (const name of ["bare", "korvelle"]) console.log(`${name === "bare" ? "bare webview" : name} drawing back end: ${[...new Set(seen[name].map((r) => r.later.backend))].join("; ")}`);
  const ratio = (key, a, b) => median(of("korvelle", a, key)) / median(of("bare", b, key));
  console.log(`first launches: startup ratio ${ratio("ms", "first", "first").toFixed(2)}, startup cpu ratio ${ratio("cpu", "first", "first").toFixed(2)}, memory ratio ${ratio("pss", "first", "first").toFixed(2)}`);
  const cachedFirst = seen.korvelle.filter((r) => r.signedInLater.firstLabel === "Updating…").length;
  console.log(`account answers after ${serviceDelayMs} ms; later signed-in starts showing the cached view first: ${cachedFirst} of ${runs} (first labels: ${seen.korvelle.map((r) => JSON.stringify(r.signedInLater.firstLabel)).join(", ")})`);
  console.log(`startup ratio: ${ratio("ms", "later", "later").toFixed(2)}`);
  console.log(`startup cpu ratio: ${ratio("cpu", "later", "later").toFixed(2)}`);
  console.log(`memory ratio: ${ratio("settled", "later", "later").toFixed(2)}`);
  console.log(`memory ratio 4 s after start: ${ratio("pss", "later", "later").toFixed(2)}`);
  console.log(`first signed-in start to main screen over bare start: ${ratio("ms", "signedInFirst", "later").toFixed(2)}`);
  console.log(`signed-in start to main screen over bare start: ${ratio("ms", "signedInLater", "later").toFixed(2)}`);
} finally {
  service.kill("SIGTERM");
  xvfb.stop();
  rmSync(serviceData, { recursive: true, force: true });
}
