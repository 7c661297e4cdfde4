// The recording frame benchmark's helpers beside bench/lib.mjs: a process tree's memory
// (PSS from /proc) and the count of a kind of page over the DevTools protocol.
import { readFileSync } from "node:fs";
import { descendants } from "./lib.mjs";

export { evaluate, freePort, sleep } from "./lib.mjs";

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

// Page targets of the app whose address ends with `urlEnd`.
export async function pageCount(port, urlEnd) {
  const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  return targets.filter((t) => t.type === "page" && t.url.endsWith(urlEnd)).length;
}
