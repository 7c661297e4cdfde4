// Helpers shared by the Node benchmarks: free ports, process trees, CPU time, a private
// Xvfb display and one DevTools-protocol evaluation in the app's page.
import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { createRequire } from "node:module";

export const root = new URL("..", import.meta.url).pathname;
const require = createRequire(join(root, "ui", "package.json"));
const { WebSocket } = require("ws");
export const build = process.env.KORVELLE_BUILD_DIR ?? join(root, "build");
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The middle value; for an even count, the mean of the two middle ones.
export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b), mid = Math.floor(s.length / 2);
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};

export const freePort = () =>
  new Promise((res) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });

function statFields(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return stat.slice(stat.lastIndexOf(")") + 2).split(" ");
}

// The process and all its descendants.
export function descendants(pid) {
  const out = [pid];
  for (const p of out) {
    for (const d of readdirSync("/proc")) {
      if (!/^\d+$/.test(d)) continue;
      try {
        if (Number(statFields(d)[1]) === p) out.push(Number(d));
      } catch {}
    }
  }
  return out;
}

const TICKS = 100; // USER_HZ on Linux

// User and system CPU seconds of one process (0 once it is gone).
export function cpuSeconds(pid) {
  try {
    const f = statFields(pid);
    return (Number(f[11]) + Number(f[12])) / TICKS;
  } catch {
    return 0;
  }
}

// What `read(tid)` answers of each thread of a process, as [name, value], keyed "thread
// id name"; a thread gone meanwhile is left out.
function perThread(pid, read) {
  const out = {};
  let tids = [];
  try {
    tids = readdirSync(`/proc/${pid}/task`);
  } catch {}
  for (const tid of tids) {
    try {
      const [name, value] = read(tid);
      out[`${tid} ${name}`] = value;
    } catch {}
  }
  return out;
}

// CPU seconds each thread of a process has run, to the nanosecond: the scheduler's own
// count (the user and system times in stat go in steps of 10 ms).
export function threadCpuSeconds(pid) {
  return perThread(pid, (tid) => [
    readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim(),
    Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, "utf8").split(" ")[0]) / 1e9,
  ]);
}

// Counts the CPU the threads of `pids` run from now until stop(), to the nanosecond. Each
// thread is read every `everyMs`, so one that ends meanwhile keeps all but its last moments.
// (A process's total in stat keeps every thread's time, but in steps of 10 ms: over a
// 20 s stretch, 0.5 ms/s a process, coarse beside the few ms/s measured.) stop() answers
// { byPid: {pid: seconds}, byThread: {pid: {"tid name": seconds}} }.
export function cpuMeter(pids, everyMs = 250) {
  const first = new Map(), last = new Map(), names = new Map();
  const read = (atStart) => {
    for (const pid of pids)
      for (const [thread, seconds] of Object.entries(threadCpuSeconds(pid))) {
        const key = `${pid} ${thread.split(" ")[0]}`;
        if (!first.has(key)) first.set(key, atStart ? seconds : 0);
        last.set(key, seconds);
        names.set(key, thread);
      }
  };
  read(true);
  const timer = setInterval(() => read(false), everyMs);
  return {
    stop() {
      clearInterval(timer);
      read(false);
      const byPid = {}, byThread = {};
      for (const [key, seconds] of last) {
        const pid = key.split(" ")[0];
        const used = seconds - first.get(key);
        byPid[pid] = (byPid[pid] ?? 0) + used;
        (byThread[pid] ??= {})[names.get(key)] = used;
      }
      return { byPid, byThread };
    },
  };
}

// Voluntary context switches of each thread of a process, keyed as threadCpuSeconds
// keys them: each one is a thread going to sleep, so each is one wake-up to come. On a
// shared machine they count what a process does more steadily than its CPU time.
export function threadWakeups(pid) {
  return perThread(pid, (tid) => {
    const status = readFileSync(`/proc/${pid}/task/${tid}/status`, "utf8");
    return [/^Name:\s*(.*)$/m.exec(status)?.[1] ?? "", Number(/^voluntary_ctxt_switches:\s*(\d+)/m.exec(status)?.[1] ?? 0)];
  });
}

export const commandOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
};

// The screen saver and DPMS are off: Korvelle rightly stops a recording when the display
// blanks, which an idle X server does after ten minutes, and a long benchmark would end there.
export async function startXvfb(size = "1280x800x24") {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", size, "-nolisten", "tcp", "-s", "0", "-dpms"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  const display = await new Promise((res) => xvfb.stdio[3].on("data", (d) => res(`:${d.toString().trim()}`)));
  return { display, stop: () => xvfb.kill() };
}

// The service stand-in at the app's built-in address 127.0.0.1:3000 with the sample
// accounts, keeping its data in `dataDir`; `secret`, a file, signs its tokens.
export async function startService(dataDir, secret = null) {
  const devservice = join(build, "devservice", "korvelle-devservice");
  const args = ["--port", "3000", "--data-dir", dataDir, "--seed", join(root, "devservice", "seed.sample.json"), ...(secret ? ["--jwt-secret-file", secret] : [])];
  const proc = spawn(devservice, args, { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((res, rej) => {
    proc.stdout.once("data", res);
    proc.once("exit", (code) => rej(new Error(`korvelle-devservice exited (${code}); is 127.0.0.1:3000 taken?`)));
  });
  return proc;
}

// Signs the sample user in on the stand-in at `apiBase`; answers the session as the
// app stores it.
export async function signInSample(apiBase) {
  const answer = await fetch(`${apiBase}/api/desktop/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: "dana.reyes@korvelle.test", password: "korvelle-dev-1" }),
  });
  if (!answer.ok) throw new Error(`the stand-in refused the sample sign-in (${answer.status})`);
  const login = await answer.json();
  return { accessToken: login.accessToken, refreshToken: login.refreshToken, expiresAt: login.expiresAt, email: login.user.email, userId: login.user.id, profileId: login.profile.id, firstName: null, lastName: null };
}

// Evaluates `expression` (awaiting a promise) in the first page target of the DevTools
// endpoint on `port` (the main window's, or a bare web view's); answers its value, or
// undefined when there is no such page or the evaluation fails.
export async function evaluate(port, expression) {
  try {
    const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    const page = targets.find((t) => t.type === "page");
    if (!page) return undefined;
    return await new Promise((res) => {
      const ws = new WebSocket(page.webSocketDebuggerUrl);
      ws.on("open", () => ws.send(JSON.stringify({ id: 1, method: "Runtime.evaluate", params: { expression, returnByValue: true, awaitPromise: true } })));
      ws.on("message", (m) => {
        const r = JSON.parse(m.toString());
        if (r.id === 1) {
          ws.close();
          res(r.result?.result?.value);
        }
      });
      ws.on("error", () => res(undefined));
    });
  } catch {
    return undefined;
  }
}

// Polls `expression` until it is true; answers the elapsed milliseconds since `t0`.
export async function waitForPage(port, expression, t0 = performance.now(), proc, timeoutMs = 120_000) {
  for (;;) {
    if (proc && proc.exitCode !== null) throw new Error("the program exited");
    if ((await evaluate(port, expression)) === true) return performance.now() - t0;
    if (performance.now() - t0 > timeoutMs) throw new Error(`timed out waiting for ${expression}`);
    await sleep(10);
  }
}
