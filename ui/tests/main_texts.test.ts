import { describe, expect, it } from "vitest";
import { toDesktopMe } from "../src/service/client";
import type { DesktopMe } from "../src/service/types";
import {
  bannerLine,
  minutesOf,
  otherAccountsLine,
  minutesText,
  countdownRepeatsCard,
  quotaCountdown,
  quotaLine,
  recordButtonState,
  recordHint,
  remainingText,
  shiftCardText,
  shiftCardTone,
  signOutQuestion,
  statusLabel,
  statusTone,
  timerText,
  type View,
} from "../src/main/texts";
import { meAnswer } from "./fakes";

const am = { id: "am", startTime: "09:00", endTime: "13:00", hours: 4, isAnytime: false };
const any = { id: "any", isAnytime: true, hours: 8 };
const shift = (o: Record<string, unknown> = {}) => ({ hasShiftToday: true, canRecordNow: true, blockedReason: null, message: "m", today: "2026-06-03", shifts: [am], activeShift: am, ...o });
const me = (o: Record<string, unknown> = {}, view: Record<string, unknown> = {}): DesktopMe => ({ ...toDesktopMe(meAnswer(o)), ...view });
const v = (o: Partial<View> = {}): View => ({ me: me({ shift: shift() }), loading: false, updating: false, recording: false, starting: false, elapsed: 0, limit: null, permissionOk: true, permissionText: "perm", ...o });

describe("timer and remaining time", () => {
  it.each([
    [0, "00:00:00"],
    [59, "00:00:59"],
    [3661, "01:01:01"],
    [360_000, "100:00:00"],
    [-5, "00:00:00"],
  ])("timer %i → %s", (s, text) => expect(timerText(s)).toBe(text));

  it.each([
    [0, 0, "0 min"],
    [-3, 0, "0 min"],
    [1, 1, "1 min"],
    [59, 1, "1 min"],
    [61, 2, "2 min"],
    [3600, 60, "1h"],
    [5400, 90, "1h 30m"],
    [3599, 60, "1h"],
  ])("%i s is %i minutes, %s", (s, m, text) => {
    expect(minutesOf(s)).toBe(m);
    expect(minutesText(m)).toBe(text);
  });

  it.each([
    [0, false, "Limit reached"],
    [0, true, "Recording overtime"],
    [90, false, "2 min left"],
    [90, true, "2 min left"],
  ])("remaining %i (overtime form %s)", (s, ot, text) => expect(remainingText(s, ot)).toBe(text));

  it.each([
    [null, false, ""],
    [{ remainingSeconds: 59 }, false, "1 min left for today"],
    [{ remainingSeconds: 3600 }, false, "1h left for today"],
    [{ remainingSeconds: 5400 }, false, "1h 30m left for today"],
    [{ remainingSeconds: 5400 }, true, "1h 30m left for today · overtime allowed"],
    [{ remainingSeconds: 0 }, false, "No recording time left today"],
    [{ remainingSeconds: 0 }, true, "Flexible shift — overtime allowed"],
  ])("quota line %j flexible %s", (quota, flexible, text) => expect(quotaLine(quota, flexible)).toBe(text));
});

describe("shift card", () => {
  it.each([
    { name: "recording flexible with time left", view: v({ recording: true, me: me({ shift: shift({ activeShift: any, shifts: [any] }) }), limit: 600, elapsed: 0 }), text: "10 min left" },
    { name: "recording flexible past the quota", view: v({ recording: true, me: me({ shift: shift({ activeShift: any, shifts: [any] }) }), limit: 60, elapsed: 90 }), text: "Recording overtime" },
    { name: "recording with a limit", view: v({ recording: true, limit: 120, elapsed: 30 }), text: "2 min left" },
    { name: "recording at the limit", view: v({ recording: true, limit: 120, elapsed: 130 }), text: "Limit reached" },
    { name: "loading", view: v({ loading: true }), text: "Checking shift…" },
    { name: "unscheduled with quota", view: v({ me: me({ shift: { hasShiftToday: false, canRecordNow: true, shifts: [], activeShift: null, unscheduledAllowed: true }, quota: { remainingSeconds: 0 } }) }), text: "Flexible shift — overtime allowed" },
    { name: "unscheduled without quota", view: v({ me: me({ shift: { hasShiftToday: false, canRecordNow: true, shifts: [], activeShift: null, unscheduledAllowed: true }, quota: null }) }), text: "Unscheduled recording allowed (8h then OT)" },
    { name: "no shift", view: v({ me: me({ shift: { hasShiftToday: false, canRecordNow: false, shifts: [], activeShift: null }, recording: { allowed: false, message: null } }) }), text: "No shift today" },
    { name: "no shift with message", view: v({ me: me({ shift: { hasShiftToday: false, canRecordNow: false, shifts: [], activeShift: null }, recording: { allowed: false, message: "Nope." } }) }), text: "Nope." },
    { name: "quota", view: v({ me: me({ shift: shift(), quota: { remainingSeconds: 5400, allowsOvertime: false } }) }), text: "1h 30m left for today" },
    { name: "no quota, active", view: v({ me: me({ shift: shift(), quota: null }) }), text: "Today 4h shift scheduled" },
    { name: "no quota, any time", view: v({ me: me({ shift: shift({ activeShift: any, shifts: [any] }), quota: null }) }), text: "Flexible 8h shift" },
    { name: "no quota, not active", view: v({ me: me({ shift: shift({ canRecordNow: false, activeShift: null }), quota: null, recording: { allowed: false, message: null } }) }), text: "Shift not active" },
  ])("$name", ({ view, text }) => expect(shiftCardText(view)).toBe(text));

  it.each([
    { name: "quota used up", view: me({ shift: shift(), quota: { remainingSeconds: 0, allowsOvertime: false } }), tone: "blocked" },
    { name: "blocked though in the window", view: me({ shift: shift(), recording: { allowed: false } }), tone: "blocked" },
    { name: "active", view: me({ shift: shift() }), tone: "active" },
    { name: "outside the window", view: me({ shift: shift({ canRecordNow: false, activeShift: null }), recording: { allowed: false } }), tone: "inactive" },
    { name: "no shift", view: me({ shift: { hasShiftToday: false, canRecordNow: false }, recording: { allowed: false } }), tone: "none" },
  ])("tone: $name", ({ view, tone }) => expect(shiftCardTone(view)).toBe(tone));
});

describe("quota countdown", () => {
  it.each([
    { name: "not recording", view: v({ limit: 60 }), text: null },
    { name: "with a limit", view: v({ recording: true, limit: 600, elapsed: 60 }), text: "9 min left" },
    { name: "flexible, quota used up", view: v({ recording: true, limit: 30, elapsed: 40, me: me({ shift: shift({ activeShift: any }) }) }), text: "Recording overtime — flexible shift" },
    { name: "flexible without a limit", view: v({ recording: true, me: me({ shift: shift({ activeShift: any }) }) }), text: "Recording overtime — flexible shift" },
    { name: "neither", view: v({ recording: true, me: me({ shift: shift(), quota: null }) }), text: null },
  ])("$name", ({ view, text }) => expect(quotaCountdown(view)).toBe(text));

  // A screen reader hears the time left once, from the shift card; the countdown is read
  // only when it says more than the card.
  it.each([
    { name: "not recording", view: v({ limit: 60 }), repeats: false },
    { name: "with a limit", view: v({ recording: true, limit: 600, elapsed: 60 }), repeats: true },
    { name: "at the limit", view: v({ recording: true, limit: 60, elapsed: 60 }), repeats: true },
    { name: "flexible with time left", view: v({ recording: true, limit: 600, me: me({ shift: shift({ activeShift: any }) }) }), repeats: true },
    { name: "flexible, quota used up", view: v({ recording: true, limit: 30, elapsed: 40, me: me({ shift: shift({ activeShift: any }) }) }), repeats: false },
  ])("repeats the card: $name", ({ view, repeats }) => expect(countdownRepeatsCard(view)).toBe(repeats));
});

describe("status, hint and button", () => {
  const agency = me({ shift: shift(), schedule: { useAgencyTimezone: true, timezone: "Europe/Berlin", timezoneLabel: "Agency time (Berlin)" } });
  it.each([
    { name: "loading", view: v({ loading: true }), label: "Checking", tone: "plain", hint: "Checking Google Drive and shift…", button: "off" },
    // The last start's view, shown while the service is asked: Start waits for the answer.
    { name: "updating a cached view", view: v({ updating: true }), label: "Updating…", tone: "plain", hint: "Checking Google Drive and shift…", button: "off" },
    { name: "updating while recording", view: v({ updating: true, recording: true }), label: "Recording", tone: "recording", hint: "Tap to stop", button: "on" },
    { name: "ready", view: v(), label: "Ready", tone: "ready", hint: "Tap to start screen recording", button: "on" },
    { name: "agency time", view: v({ me: agency }), label: "Ready", tone: "ready", hint: "Tap to start · shift times use Agency time (Berlin)", button: "on" },
    { name: "recording", view: v({ recording: true }), label: "Recording", tone: "recording", hint: "Tap to stop", button: "on" },
    { name: "starting", view: v({ starting: true }), label: "Starting", tone: "plain", hint: "Tap to start screen recording", button: "busy" },
    { name: "blocked with message", view: v({ me: me({ shift: shift(), recording: { allowed: false, message: "Connect Drive." } }) }), label: "Blocked", tone: "plain", hint: "Connect Drive.", button: "off" },
    { name: "blocked without message", view: v({ me: me({ shift: shift(), recording: { allowed: false } }) }), label: "Blocked", tone: "plain", hint: "Recording is disabled", button: "off" },
    // The desktop refused the screen: Start cannot record, so nothing says Ready.
    { name: "no permission", view: v({ permissionOk: false }), label: "Blocked", tone: "plain", hint: "perm", button: "off" },
  ])("$name", ({ view, label, tone, hint, button }) => {
    expect(statusLabel(view)).toBe(label);
    expect(statusTone({ ...view, forcedUpdate: false })).toBe(tone);
    expect(recordHint(view)).toBe(hint);
    expect(recordButtonState({ ...view, forcedUpdate: false })).toBe(button);
  });

  it("a forced update disables Start but never Stop, and Ready is no longer green", () => {
    expect(recordButtonState({ ...v(), forcedUpdate: true })).toBe("off");
    expect(statusTone({ ...v(), forcedUpdate: true })).toBe("plain");
    expect(recordButtonState({ ...v({ recording: true }), forcedUpdate: true })).toBe("on");
    expect(statusTone({ ...v({ recording: true }), forcedUpdate: true })).toBe("recording");
  });

  // A start under way keeps the pressed button focusable, whatever else the view says
  // meanwhile (the account reloads quietly during a start).
  it("a start under way is busy, never off", () => {
    expect(recordButtonState({ ...v({ starting: true, loading: true }), forcedUpdate: false })).toBe("busy");
  });
});

describe("update banner", () => {
  it.each([
    ["", "Version 0.3.0 is ready."],
    [null, "Version 0.3.0 is ready."],
    ["Faster uploads", "Version 0.3.0 is ready — Faster uploads."],
  ])("notes %j", (notes, line) => expect(bannerLine("0.3.0", notes)).toBe(line));
});

describe("recordings of other accounts", () => {
  it.each([
    [0, null],
    [1, "1 recording of another account is waiting on this computer."],
    [2, "2 recordings of other accounts are waiting on this computer."],
  ])("the uploads dialog's line for %d recordings of other accounts", (n, text) => {
    expect(otherAccountsLine(n)).toBe(text);
  });
});

describe("the sign-out question", () => {
  it.each([
    [{ unclosed: 0, waiting: 0 }, null],
    [{ unclosed: 0, waiting: 1 }, "1 recording will wait on this computer and upload when you sign in again.\nUploads are still in progress. Sign out anyway?"],
    [{ unclosed: 1, waiting: 0 }, "A recording could not be closed on the service; it will be closed when you sign in again. Sign out anyway?"],
    [
      { unclosed: 2, waiting: 3 },
      "2 recordings could not be closed on the service; they will be closed when you sign in again.\n3 recordings will wait on this computer and upload when you sign in again.\nUploads are still in progress. Sign out anyway?",
    ],
  ])("the sign-out question for %o", (reasons, text) => {
    expect(signOutQuestion(reasons)).toBe(text);
  });
});
