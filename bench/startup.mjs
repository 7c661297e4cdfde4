// Start-up time (launch -> interactive page) and memory (PSS of the app and its web
// engine processes, main window idle) of Korvelle and of a bare Qt WebEngine window.
// Also the CPU time both spent until their page was interactive: on a shared machine
// the wall time of one launch swings with the host's load, the work done much less.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build, cpuSeconds, descendants, freePort, median, sleep, startXvfb, waitForPage } from "./lib.mjs";

const runs = Number(process.env.RUNS ?? 5);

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

async function measure(display, bin, expression) {
  const home = mkdtempSync(join(tmpdir(), "korvelle-bench-"));
  const port = await freePort();
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: join(home, "data"), QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` };
  if (process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = "1";
  const t0 = performance.now();
  const proc = spawn(bin, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr += d.toString()));
  const ms = await waitForPage(port, expression, t0, proc);
  const cpu = descendants(proc.pid).reduce((sum, p) => sum + cpuSeconds(p), 0);
  await sleep(3000); // idle
  const pss = pssKiB(proc.pid);
  proc.kill("SIGKILL");
  await new Promise((r) => proc.once("exit", r));
  rmSync(home, { recursive: true, force: true });
  return { ms, cpu, pss, backend: drawingBackend(stderr) };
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

const xvfb = await startXvfb();
const display = xvfb.display;
try {
  const subjects = [
    ["bare webview", join(build, "bench", "bare_webview"), "document.getElementById('ready') !== null"],
    // Interactive: the sign-in screen is up, after start-up's first command answered.
    ["korvelle", join(build, "korvelle"), "document.querySelector('button[type=submit]')?.textContent === 'Sign In'"],
  ];
  const results = {};
  for (const [name] of subjects) results[name] = { ms: [], cpu: [], pss: [], backends: new Set() };
  for (let i = 0; i < runs; i++) {
    for (const [name, bin, expr] of subjects) {
      const r = await measure(display, bin, expr);
      results[name].ms.push(r.ms);
      results[name].cpu.push(r.cpu);
      results[name].pss.push(r.pss);
      results[name].backends.add(r.backend);
    }
  }
  for (const [name] of subjects) {
    const r = results[name];
    console.log(`${name}: start-up median ${median(r.ms).toFixed(0)} ms (runs: ${r.ms.map((x) => x.toFixed(0)).join(", ")}), CPU until interactive median ${(median(r.cpu) * 1000).toFixed(0)} ms, idle PSS median ${(median(r.pss) / 1024).toFixed(1)} MiB`);
  }
  for (const [name] of subjects) console.log(`${name} drawing back end: ${[...results[name].backends].join("; ")}`);
  const k = results["korvelle"], b = results["bare webview"];
  console.log(`startup ratio: ${(median(k.ms) / median(b.ms)).toFixed(2)}`);
  console.log(`startup cpu ratio: ${(median(k.cpu) / median(b.cpu)).toFixed(2)}`);
  console.log(`memory ratio: ${(median(k.pss) / median(b.pss)).toFixed(2)}`);
} finally {
  xvfb.stop();
}
