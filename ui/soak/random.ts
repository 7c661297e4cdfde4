// A small deterministic generator (mulberry32), so a soak's seed repeats its run.
export function seededRandom(seed: number) {
  let state = seed >>> 0;
  function random(): number {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  }
  return { random, between: (lo: number, hi: number) => lo + random() * (hi - lo) };
}
