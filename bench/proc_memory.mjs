// The recording frame benchmark's helpers beside bench/lib.mjs: a process tree's memory
// (PSS from /proc) and the count of the app's windows covering a whole X screen.
import { execFileSync } from "node:child_process";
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

// The app's top-level windows of `width` x `height` at 0,0 on the X screens 0 ..
// `screens` - 1 of `display` (the recording frames).
export function screenWindows(display, screens, width, height) {
  let count = 0;
  for (let i = 0; i < screens; i++) {
    const tree = execFileSync("xwininfo", ["-root", "-children"], { env: { ...process.env, DISPLAY: `${display}.${i}` } }).toString();
    count += tree.split("\n").filter((l) => l.includes('("korvelle" "Korvelle")') && l.includes(` ${width}x${height}+0+0`)).length;
  }
  return count;
}
