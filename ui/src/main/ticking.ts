// The parts of the main screen that show elapsed time (shift card, status dot, timer,
// quota countdown): what each shows at a given moment, and how the once-a-second tick
// puts that into the page. The tick writes the few changed characters itself instead of
// rendering the parts again: while a recording is watched, a render a second was most of
// the page's own work.
import type { AccountState } from "../account/account_store";
import type { ControllerState } from "./recording_controller";
import { countdownRepeatsCard, quotaCountdown, shiftCardText, timerText, type View } from "./texts";

export type TickingPart = "card" | "timer" | "countdown" | "dot";

export const DOT_DIM_CLASS = "status-label__dot--dim";

// The screen's view at `now`.
export function viewAt(a: AccountState, c: ControllerState, now: number): View {
  const recording = c.phase === "recording";
  return {
    me: a.me,
    loading: a.loading,
    updating: a.updating,
    recording,
    starting: c.phase === "starting",
    elapsed: recording && c.recordingStart !== null ? Math.max(0, Math.floor((now - c.recordingStart) / 1000)) : 0,
    limit: c.limit,
    permissionOk: c.permissionOk,
    permissionText: c.permissionText,
  };
}

// The element of a part as far as the writer needs it.
export interface PartElement {
  textContent: string | null;
  classList: { contains(name: string): boolean; toggle(name: string, force: boolean): boolean };
  getAttribute(name: string): string | null;
  setAttribute(name: string, value: string): void;
  removeAttribute(name: string): void;
}

// Puts what a part shows into its element, touching the page only where it changed (an
// unchanged text or class written again would still cost the engine a frame). The dot
// shows no text: it dims every other second, so it pulses with the tick instead of an
// animation that would keep the engine drawing.
export function writePart(el: PartElement, part: TickingPart, v: View): void {
  if (part === "dot") {
    const dim = v.elapsed % 2 === 1;
    if (el.classList.contains(DOT_DIM_CLASS) !== dim) el.classList.toggle(DOT_DIM_CLASS, dim);
    return;
  }
  const text = part === "timer" ? timerText(v.elapsed) : part === "card" ? shiftCardText(v) : (quotaCountdown(v) ?? "");
  if (el.textContent !== text) el.textContent = text;
  if (part !== "countdown") return;
  // Heard from the card when it says the same.
  const repeats = countdownRepeatsCard(v);
  if ((el.getAttribute("aria-hidden") === "true") !== repeats) {
    if (repeats) el.setAttribute("aria-hidden", "true");
    else el.removeAttribute("aria-hidden");
  }
}
