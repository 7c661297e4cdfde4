// Start-up time (launch -> interactive page) and memory (PSS of the app and its web
// engine processes, main window idle) of Korvelle and of a bare Qt WebEngine window.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";

const root = new URL("..", import.meta.url).pathname;
const require = createRequire(join(root, "ui", "package.json"));
const { WebSocket } = require("ws");
const build = process.env.KORVELLE_BUILD_DIR ?? join(root, "build");
const runs = Number(process.env.RUNS ?? 5);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const freePort = () =>
  new Promise((res) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });

function descendants(pid) {
  const out = [pid];
  for (const p of out) {
    for (const d of readdirSync("/proc")) {
      if (!/^\d+$/.test(d)) continue;
      try {
        const ppid = Number(readFileSync(`/proc/${d}/stat`, "utf8").split(") ")[1].split(" ")[1]);
        if (ppid === p) out.push(Number(d));
      } catch {}
    }
  }
  return out;
}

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

// Polls the first page target until `expression` is true; answers the elapsed time.
async function timeToReady(port, expression, t0, proc) {
  for (;;) {
    if (proc.exitCode !== null) throw new Error("the program exited");
    try {
      const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
      const page = targets.find((t) => t.type === "page");
      if (page) {
        const ok = await new Promise((res) => {
          const ws = new WebSocket(page.webSocketDebuggerUrl);
          ws.on("open", () => ws.send(JSON.stringify({ id: 1, method: "Runtime.evaluate", params: { expression, returnByValue: true } })));
          ws.on("message", (m) => {
            const r = JSON.parse(m.toString());
            if (r.id === 1) {
              ws.close();
              res(r.result?.result?.value === true);
            }
          });
          ws.on("error", () => res(false));
        });
        if (ok) return performance.now() - t0;
      }
    } catch {}
    await sleep(10);
  }
}

async function measure(display, bin, expression) {
  const home = mkdtempSync(join(tmpdir(), "korvelle-bench-"));
  const port = await freePort();
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: join(home, "data"), QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` };
  if (process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = "1";
  const t0 = performance.now();
  const proc = spawn(bin, [], { env, stdio: "ignore" });
  const ms = await timeToReady(port, expression, t0, proc);
  await sleep(3000); // idle
  const pss = pssKiB(proc.pid);
  proc.kill("SIGKILL");
  await new Promise((r) => proc.once("exit", r));
  rmSync(home, { recursive: true, force: true });
  return { ms, pss };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
const display = await new Promise((res) => xvfb.stdio[3].on("data", (d) => res(`:${d.toString().trim()}`)));
try {
  const subjects = [
    ["bare webview", join(build, "bench", "bare_webview"), "document.getElementById('ready') !== null"],
    // Interactive: the sign-in screen is up, after start-up's first command answered.
    ["korvelle", join(build, "korvelle"), "document.querySelector('button[type=submit]')?.textContent === 'Sign In'"],
  ];
  const results = {};
  for (const [name] of subjects) results[name] = { ms: [], pss: [] };
  for (let i = 0; i < runs; i++) {
    for (const [name, bin, expr] of subjects) {
      const r = await measure(display, bin, expr);
      results[name].ms.push(r.ms);
      results[name].pss.push(r.pss);
    }
  }
  for (const [name] of subjects) {
    const r = results[name];
    console.log(`${name}: start-up median ${median(r.ms).toFixed(0)} ms (runs: ${r.ms.map((x) => x.toFixed(0)).join(", ")}), idle PSS median ${(median(r.pss) / 1024).toFixed(1)} MiB`);
  }
  const k = results["korvelle"], b = results["bare webview"];
  console.log(`startup ratio: ${(median(k.ms) / median(b.ms)).toFixed(2)}`);
  console.log(`memory ratio: ${(median(k.pss) / median(b.pss)).toFixed(2)}`);
} finally {
  xvfb.kill();
}
