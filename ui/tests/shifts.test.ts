import { describe, expect, it } from "vitest";
import { baseOf, combine, evaluateShifts, isFlexible, nextEvaluation, QUOTA_EXHAUSTED_TEXT } from "../src/account/shifts";
import { toDesktopMe } from "../src/service/client";
import type { Shift } from "../src/service/types";
import { meAnswer } from "./fakes";

const at = (h: number, m = 0, s = 0) => new Date(2026, 5, 3, h, m, s);
const am: Shift = { id: "am", startTime: "09:00", endTime: "13:00", hours: 4 };
const pm: Shift = { id: "pm", startTime: "14:00", endTime: "18:00", hours: 4 };
const anytime: Shift = { id: "any", isAnytime: true, hours: 8 };

describe("shift evaluation", () => {
  it.each([
    { name: "between two shifts", shifts: [am, pm], now: at(13, 30), can: false, reason: "outside_window", active: null, message: "Your shift starts at 2:00 PM. Contact your manager if this looks wrong." },
    { name: "inside the first", shifts: [am, pm], now: at(9, 0), can: true, reason: null, active: "am", message: "9:00 AM – 1:00 PM · 4 hours scheduled" },
    { name: "end is exclusive", shifts: [am, pm], now: at(13, 0), can: false, reason: "outside_window", active: null, message: "Your shift starts at 2:00 PM. Contact your manager if this looks wrong." },
    { name: "after the last", shifts: [am, pm], now: at(18, 5), can: false, reason: "outside_window", active: null, message: "Your shift ended at 6:00 PM." },
    { name: "last shift without an end", shifts: [{ id: "x", startTime: "08:00", hours: 1 }], now: at(20), can: false, reason: "outside_window", active: null, message: "Your shift ended at end of day." },
    { name: "end before start never active", shifts: [{ id: "n", startTime: "22:00", endTime: "02:00", hours: 4 }], now: at(23), can: false, reason: "outside_window", active: null, message: "Your shift ended at 2:00 AM." },
    { name: "unreadable times never active", shifts: [{ id: "u", startTime: "9am", endTime: "5pm", hours: 8 }], now: at(12), can: false, reason: "outside_window", active: null, message: "Your shift ended at 5pm." },
    { name: "any time wins", shifts: [am, anytime], now: at(3), can: true, reason: null, active: "any", message: "Any time · 8 hours scheduled" },
    { name: "one hour", shifts: [{ id: "one", startTime: "10:00", endTime: "11:00", hours: 1 }], now: at(10, 30), can: true, reason: null, active: "one", message: "10:00 AM – 11:00 AM · 1 hour scheduled" },
  ])("$name", ({ shifts, now, can, reason, active, message }) => {
    const s = evaluateShifts(shifts, false, now, "en-US");
    expect(s).toMatchObject({ hasShiftToday: true, canRecordNow: can, blockedReason: reason, message, today: "2026-06-03" });
    expect(s.activeShift?.id ?? null).toBe(active);
    expect("unscheduledAllowed" in s).toBe(false);
  });

  it.each([
    [true, { canRecordNow: true, blockedReason: null, message: "No shift scheduled · unscheduled recording allowed (8h regular, then OT)", unscheduledAllowed: true }],
    [false, { canRecordNow: false, blockedReason: "no_shift", message: "No shift scheduled for today. Contact your manager to get a shift assigned.", unscheduledAllowed: false }],
  ])("no shifts, unscheduled allowed %s", (allowed, expected) => {
    expect(evaluateShifts([], allowed, at(12), "en-US")).toMatchObject({ hasShiftToday: false, activeShift: null, ...expected });
  });
});

describe("combining with the base and the quota", () => {
  const view = (overrides: Record<string, unknown> = {}) => toDesktopMe(meAnswer(overrides));
  const during = evaluateShifts([am], false, at(10), "en-US");

  it.each([
    { name: "quota left", quota: { remainingSeconds: 60, allowsOvertime: false }, shift: during, allowed: true, reason: null },
    { name: "quota used, no overtime", quota: { remainingSeconds: 0, allowsOvertime: false }, shift: during, allowed: false, reason: "quota_exceeded" },
    { name: "quota used, overtime", quota: { remainingSeconds: 0, allowsOvertime: true }, shift: during, allowed: true, reason: null },
    { name: "quota used, any-time shift", quota: { remainingSeconds: 0 }, shift: evaluateShifts([anytime], false, at(10)), allowed: true, reason: null },
    { name: "quota used, unscheduled", quota: { remainingSeconds: 0 }, shift: evaluateShifts([], true, at(10)), allowed: true, reason: null },
    { name: "outside the window", quota: null, shift: evaluateShifts([am], false, at(14)), allowed: false, reason: "outside_window" },
  ])("$name", ({ quota, shift, allowed, reason }) => {
    const me = combine(baseOf(view()), shift, quota, view().schedule);
    expect(me.recordingAllowed).toBe(allowed);
    expect(me.recordingBlockedReason).toBe(reason);
    if (reason === "quota_exceeded") expect(me.recordingMessage).toBe(QUOTA_EXHAUSTED_TEXT);
    if (reason === null) expect(me.recordingMessage).toBe(shift.message);
  });

  it("keeps a standing block with the service's message through every evaluation", () => {
    const blocked = view({ recording: { allowed: false, blockedReason: "drive_not_connected", message: "Connect Google Drive first." } });
    for (const now of [at(8), at(10), at(23)]) {
      const me = combine(baseOf(blocked), evaluateShifts([am], false, now), null, blocked.schedule);
      expect(me).toMatchObject({ recordingAllowed: false, recordingBlockedReason: "drive_not_connected", recordingMessage: "Connect Google Drive first." });
    }
  });

  it("derives a time-of-day block again", () => {
    const outside = view({ recording: { allowed: false, blockedReason: "outside_window", message: "old" } });
    const me = combine(baseOf(outside), during, null, outside.schedule);
    expect(me).toMatchObject({ recordingAllowed: true, recordingBlockedReason: null });
  });
});

describe("next evaluation", () => {
  it.each([
    { now: at(13, 30), delay: 30 * 60_000, midnight: false },
    { now: at(8, 59, 59), delay: 1000, midnight: false },
    { now: new Date(at(14).getTime() - 200), delay: 4 * 3_600_000 + 200, midnight: false }, // 14:00 is under 500 ms away
    { now: at(18, 0), delay: 6 * 3_600_000, midnight: true },
  ])("at $now", ({ now, delay, midnight }) => {
    const next = nextEvaluation([am, pm, anytime], now);
    expect(next.midnight).toBe(midnight);
    expect(next.delayMs).toBeCloseTo(delay, -1);
  });
});

describe("flexible", () => {
  const me = (shift: unknown, quota: unknown) => ({ ...toDesktopMe(meAnswer()), shift, quota }) as never;
  it.each([
    ["active any-time shift", me({ activeShift: anytime }, { allowsOvertime: false }), true],
    ["active timed shift decides even against overtime", me({ activeShift: am }, { allowsOvertime: true }), false],
    ["quota overtime", me({ activeShift: null, unscheduledAllowed: true }, { allowsOvertime: true }), true],
    ["quota without overtime decides", me({ activeShift: null, unscheduledAllowed: true }, { allowsOvertime: false }), false],
    ["unscheduled, no quota field", me({ activeShift: null, unscheduledAllowed: true }, { remainingSeconds: 5 }), true],
    ["nothing", me(null, null), false],
  ])("%s", (_, view, flexible) => expect(isFlexible(view)).toBe(flexible));
});
