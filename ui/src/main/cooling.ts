// The laptop cooling reminder: shown inside the app until the user asks never to see it
// again; its "OK" waits five seconds.
import { KEYS, local } from "../bridge/storage";

export const COOLING_SECONDS = 5;

export interface CoolingState {
  shown: boolean;
  seconds: number;
  dontShowAgain: boolean;
}

export interface CoolingReminder {
  getState(): CoolingState;
  subscribe(listener: () => void): () => void;
  setDontShowAgain(on: boolean): void;
  dismiss(): void;
  dispose(): void;
}

export function coolingLine(seconds: number): string {
  return seconds > 0 ? `Please read — OK in ${seconds}s` : "You can dismiss this when ready.";
}

function dismissedBefore(): boolean {
  try {
    return local()?.getItem(KEYS.coolingFanDismissed) === "1";
  } catch {
    return false;
  }
}

export function createCoolingReminder(insideShell: boolean): CoolingReminder {
  let state: CoolingState = { shown: insideShell && !dismissedBefore(), seconds: COOLING_SECONDS, dontShowAgain: false };
  const listeners = new Set<() => void>();
  const set = (next: Partial<CoolingState>) => {
    state = { ...state, ...next };
    listeners.forEach((l) => l());
  };
  let timer: ReturnType<typeof setInterval> | undefined;
  const stopTimer = () => {
    clearInterval(timer);
    timer = undefined;
  };
  if (state.shown) {
    timer = setInterval(() => {
      set({ seconds: Math.max(0, state.seconds - 1) });
      if (state.seconds === 0) stopTimer();
    }, 1000);
  }
  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    setDontShowAgain(on) {
      set({ dontShowAgain: on });
    },
    dismiss() {
      if (!state.shown || state.seconds > 0) return;
      if (state.dontShowAgain) {
        try {
          local()?.setItem(KEYS.coolingFanDismissed, "1");
        } catch {
          // best effort
        }
      }
      stopTimer();
      set({ shown: false });
    },
    dispose() {
      stopTimer();
      listeners.clear();
    },
  };
}
