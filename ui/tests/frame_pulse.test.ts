import { describe, expect, it } from "vitest";
import { PULSE_CYCLE_MS, PULSE_STEP_MS, pulseLevel, startPulse, type PulseClock, type PulseLevel } from "../src/frame/pulse";

// A clock the test moves by hand; `every` fires late by `lateMs` like a busy page.
function manualClock(lateMs = 0) {
  let now = 1000;
  const timers: Array<{ ms: number; next: number; run: () => void; live: boolean }> = [];
  const clock: PulseClock = {
    now: () => now,
    every: (ms, run) => {
      const t = { ms, next: now + ms, run, live: true };
      timers.push(t);
      return () => (t.live = false);
    },
  };
  const advance = (ms: number) => {
    const end = now + ms;
    for (;;) {
      const due = timers.filter((t) => t.live && t.next + lateMs <= end).sort((a, b) => a.next - b.next)[0];
      if (!due) break;
      now = due.next + lateMs;
      due.next += due.ms;
      due.run();
    }
    now = end;
  };
  return { clock, advance, live: () => timers.filter((t) => t.live).length };
}

describe("the recording frame's pulse", () => {
  it("goes full, halfway, dimmest, halfway once per cycle and starts over", () => {
    const cases: Array<[number, PulseLevel]> = [
      [0, 0],
      [PULSE_STEP_MS - 1, 0],
      [PULSE_STEP_MS, 1],
      [2 * PULSE_STEP_MS, 2],
      [3 * PULSE_STEP_MS, 1],
      [PULSE_CYCLE_MS - 1, 1],
      [PULSE_CYCLE_MS, 0],
      [10 * PULSE_CYCLE_MS + 2 * PULSE_STEP_MS, 2],
      [-50, 0], // a clock that stepped back shows the start
    ];
    for (const [ms, level] of cases) expect(pulseLevel(ms), `${ms} ms`).toBe(level);
    expect(PULSE_CYCLE_MS).toBe(2200);
  });

  it("shows each step once, at most four changes per cycle, and stops when asked", () => {
    for (const lateMs of [0, 30]) {
      const { clock, advance, live } = manualClock(lateMs);
      const shown: PulseLevel[] = [];
      const stop = startPulse((l) => shown.push(l), clock);
      expect(shown).toEqual([0]);
      advance(2 * PULSE_CYCLE_MS - 1);
      expect(shown, `timers late by ${lateMs} ms`).toEqual([0, 1, 2, 1, 0, 1, 2, 1]);
      stop();
      expect(live()).toBe(0);
      advance(PULSE_CYCLE_MS);
      expect(shown).toHaveLength(8);
    }
  });
});
