import { describe, expect, it } from "vitest";
import type { AccountState } from "../src/account/account_store";
import type { ControllerState } from "../src/main/recording_controller";
import { DOT_DIM_CLASS, type PartElement, type TickingPart, viewAt, writePart } from "../src/main/ticking";
import { toDesktopMe } from "../src/service/client";
import { meAnswer } from "./fakes";

const START = Date.parse("2026-06-03T10:00:00Z");
// Recording with a 2-hour limit, in a shift with a quota.
const account: AccountState = { me: toDesktopMe(meAnswer()), loading: false, updating: false, error: null };
const recording: ControllerState = { phase: "recording", recordingStart: START, limit: 7200, note: "", permissionOk: true, permissionText: "" };

// An element that counts what is written into it.
function element(text = "") {
  const classes = new Set<string>();
  const attributes = new Map<string, string>();
  const el = {
    attributes,
    getAttribute: (name: string) => attributes.get(name) ?? null,
    setAttribute: (name: string, value: string) => {
      el.writes += 1;
      attributes.set(name, value);
    },
    removeAttribute: (name: string) => {
      el.writes += 1;
      attributes.delete(name);
    },
    writes: 0,
    get textContent() {
      return text;
    },
    set textContent(t: string | null) {
      text = t ?? "";
      el.writes += 1;
    },
    classList: {
      contains: (name: string) => classes.has(name),
      toggle: (name: string, force: boolean) => {
        el.writes += 1;
        if (force) classes.add(name);
        else classes.delete(name);
        return force;
      },
    },
    dimmed: () => classes.has(DOT_DIM_CLASS),
  };
  return el satisfies PartElement;
}

describe("the parts that follow the tick", () => {
  it("count whole seconds from the start, never below zero when the clock is set back", () => {
    expect(viewAt(account, recording, START + 61_999).elapsed).toBe(61);
    expect(viewAt(account, recording, START - 5000).elapsed).toBe(0);
    expect(viewAt(account, { ...recording, phase: "idle" }, START + 61_999).elapsed).toBe(0);
  });

  // Ticks at 0.2 s, 0.9 s (same second), 1.1 s, 2.05 s and 2.6 s into the recording.
  const ticks = [200, 900, 1100, 2050, 2600].map((ms) => START + ms);
  it.each<[TickingPart, string[], number]>([
    ["timer", ["00:00:00", "00:00:00", "00:00:01", "00:00:02", "00:00:02"], 3],
    // Whole minutes left change at most once a minute (the second write hides it once
    // from screen readers: it repeats the card).
    ["countdown", ["2h left", "2h left", "2h left", "2h left", "2h left"], 2],
    ["card", ["2h left", "2h left", "2h left", "2h left", "2h left"], 1],
  ])("%s: shows %j and writes the page only when it changes (%i writes)", (part, shown, writes) => {
    const el = element();
    const seen = ticks.map((now) => {
      writePart(el, part, viewAt(account, recording, now));
      return el.textContent;
    });
    expect(seen).toEqual(shown);
    expect(el.writes).toBe(writes);
  });

  // Screen readers hear the time left from the card; the countdown under the timer is
  // hidden from them while it says the same, and heard when it says more.
  it("hides the countdown from screen readers while it repeats the card, writing the attribute only when that changes", () => {
    const el = element();
    const flexibleOvertime = { ...account, me: toDesktopMe(meAnswer({ shift: { hasShiftToday: true, canRecordNow: true, shifts: [{ id: "a", isAnytime: true, hours: 8 }], activeShift: { id: "a", isAnytime: true, hours: 8 } } })) };
    const hidden = [
      viewAt(account, recording, START + 200),
      viewAt(account, recording, START + 1200),
      viewAt(flexibleOvertime, { ...recording, limit: null }, START + 2200),
      viewAt(account, recording, START + 3200),
    ].map((view) => {
      writePart(el, "countdown", view);
      return el.getAttribute("aria-hidden");
    });
    expect(hidden).toEqual(["true", "true", null, "true"]);
    expect(el.writes).toBe(3 + 3);
  });

  it("dims the status dot every other second, touching its class only when that changes", () => {
    const el = element();
    const dim = ticks.map((now) => {
      writePart(el, "dot", viewAt(account, recording, now));
      return el.dimmed();
    });
    expect(dim).toEqual([false, false, true, false, false]);
    expect(el.writes).toBe(2);
    expect(el.textContent).toBe("");
  });
});
