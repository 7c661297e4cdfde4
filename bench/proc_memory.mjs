// The recording frame benchmark's helpers beside bench/lib.mjs: a process tree's memory
// (PSS from /proc) and expressions evaluated in a chosen page over the DevTools protocol.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import { descendants, root } from "./lib.mjs";

export { freePort, sleep } from "./lib.mjs";

const require = createRequire(join(root, "ui", "package.json"));
const { WebSocket } = require("ws");

// PSS of `pid` and its descendants, leaving out those whose name is in `skip`.
export function pssKiB(pid, skip = []) {
  let total = 0;
  for (const p of descendants(pid)) {
    try {
      if (skip.includes(readFileSync(`/proc/${p}/comm`, "utf8").trim())) continue;
      const m = readFileSync(`/proc/${p}/smaps_rollup`, "utf8").match(/^Pss:\s+(\d+) kB/m);
      if (m) total += Number(m[1]);
    } catch {}
  }
  return total;
}

// Evaluates `expression` (awaiting a promise) in the first page target whose address
// ends with `urlEnd`; answers its value, or undefined when there is no such page yet.
export async function evaluate(port, expression, urlEnd = "/index.html") {
  const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  const page = targets.find((t) => t.type === "page" && t.url.endsWith(urlEnd));
  if (!page) return undefined;
  return new Promise((res) => {
    const ws = new WebSocket(page.webSocketDebuggerUrl);
    ws.on("open", () =>
      ws.send(JSON.stringify({ id: 1, method: "Runtime.evaluate", params: { expression, returnByValue: true, awaitPromise: true } })),
    );
    ws.on("message", (m) => {
      const r = JSON.parse(m.toString());
      if (r.id === 1) {
        ws.close();
        res(r.result?.result?.value);
      }
    });
    ws.on("error", () => res(undefined));
  });
}

// Page targets of the app whose address ends with `urlEnd`.
export async function pageCount(port, urlEnd) {
  const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  return targets.filter((t) => t.type === "page" && t.url.endsWith(urlEnd)).length;
}
