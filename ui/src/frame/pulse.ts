// The recording frame's pulse: the frame's opacity goes 1 -> 0.72 -> 1 every 2.2 s. It
// moves in a few steps rather than as a running CSS animation: every change redraws the
// whole display-sized window, and an animation would redraw it at the screen's frame
// rate for as long as a shift is recorded. The steps are the ease-in-out pulse's values
// at each quarter of its cycle; the opacities themselves live in the stylesheet.

export const PULSE_CYCLE_MS = 2200;
// Levels in the stylesheet's order: 0 full, 1 halfway, 2 dimmest.
export const PULSE_LEVELS = [0, 1, 2, 1] as const;
export const PULSE_STEP_MS = PULSE_CYCLE_MS / PULSE_LEVELS.length;

export type PulseLevel = (typeof PULSE_LEVELS)[number];

// The level shown `elapsedMs` after the pulse started.
export function pulseLevel(elapsedMs: number): PulseLevel {
  const step = Math.floor(Math.max(0, elapsedMs) / PULSE_STEP_MS) % PULSE_LEVELS.length;
  return PULSE_LEVELS[step];
}

export interface PulseClock {
  now(): number;
  every(ms: number, run: () => void): () => void;
}

const realClock: PulseClock = {
  now: () => performance.now(),
  every: (ms, run) => {
    const id = setInterval(run, ms);
    return () => clearInterval(id);
  },
};

// Steps `show` through the pulse; answers the function that ends it. `show` hears a
// level only when it differs from the last one, so a late timer never redraws twice.
export function startPulse(show: (level: PulseLevel) => void, clock: PulseClock = realClock): () => void {
  const start = clock.now();
  let shown: PulseLevel | undefined;
  const step = () => {
    const level = pulseLevel(clock.now() - start);
    if (level === shown) return;
    shown = level;
    show(level);
  };
  step();
  return clock.every(PULSE_STEP_MS, step);
}
