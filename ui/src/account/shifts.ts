// Today's shifts evaluated on the page's own clock, and the account view rebuilt from
// them: the service is asked only when something other than the time of day changed.
import type { DesktopMe, Quota, Shift, ShiftStatus } from "../service/types";

export const NO_SHIFT_UNSCHEDULED_TEXT = "No shift scheduled · unscheduled recording allowed (8h regular, then OT)";
export const NO_SHIFT_TEXT = "No shift scheduled for today. Contact your manager to get a shift assigned.";
export const QUOTA_EXHAUSTED_TEXT = "Shift recording limit reached. No remaining recordable time.";

// Blocked reasons that do not depend on the time of day; the service's word on them stands.
const STANDING_REASONS = new Set(["drive_not_connected", "storage_full"]);

// The parts of the view that do not change with the time of day.
export type Base = Omit<DesktopMe, "recordingAllowed" | "recordingBlockedReason" | "recordingMessage" | "schedule" | "shift" | "quota"> & {
  blockedReason: string | null;
  blockedMessage: string | null;
};

export function baseOf(me: DesktopMe): Base {
  const standing = me.recordingBlockedReason !== null && STANDING_REASONS.has(me.recordingBlockedReason);
  return {
    profileId: me.profileId,
    email: me.email,
    firstName: me.firstName,
    lastName: me.lastName,
    driveConnected: me.driveConnected,
    driveEmail: me.driveEmail,
    recordingQuality: me.recordingQuality,
    recordingPreset: me.recordingPreset,
    blockedReason: standing ? me.recordingBlockedReason : null,
    blockedMessage: standing ? me.recordingMessage : null,
  };
}

// "HH:MM" as minutes since midnight, or null when it does not read.
export function clockMinutes(text: string | null | undefined): number | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec((text ?? "").trim());
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  if (h > 23 || min > 59) return null;
  return h * 60 + min;
}

export function isActiveAt(shift: Shift, minutes: number): boolean {
  if (shift.isAnytime) return true;
  const start = clockMinutes(shift.startTime);
  const end = clockMinutes(shift.endTime);
  if (start === null || end === null || end <= start) return false;
  return start <= minutes && minutes < end;
}

const pad = (n: number) => String(n).padStart(2, "0");
export const localDate = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

// A shift time as today's clock time in the user's locale (9:00 AM in English).
export function clockText(text: string, now: Date, locale?: string): string {
  const minutes = clockMinutes(text);
  if (minutes === null) return text;
  const at = new Date(now.getFullYear(), now.getMonth(), now.getDate(), Math.floor(minutes / 60), minutes % 60);
  // Newer ICU data puts a narrow no-break space before AM/PM; the engine shows a plain one.
  return at.toLocaleTimeString(locale, { hour: "numeric", minute: "2-digit" }).replace(/\u202f/g, " ");
}

export const hoursText = (hours: unknown) => (hours === 1 ? "1 hour" : `${hours ?? 0} hours`);

function windowText(shift: Shift, now: Date, locale?: string): string {
  if (shift.isAnytime) return "Any time";
  const parts = [shift.startTime, shift.endTime].filter((t): t is string => typeof t === "string" && t.length > 0);
  if (parts.length === 0) return "Scheduled";
  return parts.map((t) => clockText(t, now, locale)).join(" – ");
}

export function evaluateShifts(shifts: Shift[], unscheduledAllowed: boolean, now: Date, locale?: string): ShiftStatus {
  const t = now.getHours() * 60 + now.getMinutes();
  const today = localDate(now);
  const marked = shifts.map((s) => ({ ...s, isActiveNow: isActiveAt(s, t) }));
  if (marked.length === 0) {
    return unscheduledAllowed
      ? { hasShiftToday: false, canRecordNow: true, blockedReason: null, message: NO_SHIFT_UNSCHEDULED_TEXT, today, shifts: marked, activeShift: null, unscheduledAllowed: true }
      : { hasShiftToday: false, canRecordNow: false, blockedReason: "no_shift", message: NO_SHIFT_TEXT, today, shifts: marked, activeShift: null, unscheduledAllowed: false };
  }
  const anytime = marked.find((s) => s.isAnytime);
  if (anytime) {
    return { hasShiftToday: true, canRecordNow: true, blockedReason: null, message: `Any time · ${hoursText(anytime.hours)} scheduled`, today, shifts: marked, activeShift: anytime };
  }
  const active = marked.find((s) => s.isActiveNow);
  if (!active) {
    const next = marked.find((s) => {
      const start = clockMinutes(s.startTime);
      return start !== null && start > t;
    });
    let message: string;
    if (next) {
      message = `Your shift starts at ${clockText(next.startTime!, now, locale)}. Contact your manager if this looks wrong.`;
    } else {
      const last = marked[marked.length - 1];
      message = `Your shift ended at ${last.endTime ? clockText(last.endTime, now, locale) : "end of day"}.`;
    }
    return { hasShiftToday: true, canRecordNow: false, blockedReason: "outside_window", message, today, shifts: marked, activeShift: null };
  }
  return {
    hasShiftToday: true,
    canRecordNow: true,
    blockedReason: null,
    message: `${windowText(active, now, locale)} · ${hoursText(active.hours)} scheduled`,
    today,
    shifts: marked,
    activeShift: active,
  };
}

export function combine(base: Base, shift: ShiftStatus, quota: Quota | null, schedule: DesktopMe["schedule"]): DesktopMe {
  const exhausted =
    quota !== null &&
    typeof quota.remainingSeconds === "number" &&
    quota.remainingSeconds <= 0 &&
    quota.allowsOvertime !== true &&
    shift.activeShift?.isAnytime !== true &&
    shift.unscheduledAllowed !== true;
  const { blockedReason, blockedMessage, ...rest } = base;
  return {
    ...rest,
    recordingAllowed: blockedReason === null && shift.canRecordNow && !exhausted,
    recordingBlockedReason: blockedReason ?? (exhausted ? "quota_exceeded" : null) ?? shift.blockedReason ?? null,
    recordingMessage: blockedReason !== null ? blockedMessage : exhausted ? QUOTA_EXHAUSTED_TEXT : shift.message,
    schedule,
    shift,
    quota,
  };
}

export interface NextEvaluation {
  delayMs: number;
  midnight: boolean;
}

// When the view must be looked at again: the next shift start or end today (more than
// half a second away), else the next local midnight.
export function nextEvaluation(shifts: Shift[], now: Date): NextEvaluation {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1).getTime() - now.getTime();
  const dayStart = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  let best: number | null = null;
  for (const s of shifts) {
    if (s.isAnytime) continue;
    for (const t of [s.startTime, s.endTime]) {
      const m = clockMinutes(t);
      if (m === null) continue;
      const delay = dayStart + m * 60_000 - now.getTime();
      if (delay > 500 && delay < midnight && (best === null || delay < best)) best = delay;
    }
  }
  return best === null ? { delayMs: midnight, midnight: true } : { delayMs: best, midnight: false };
}

// Whether this recording may run past its limit: the active shift is an any-time one;
// else the quota allows overtime; else recording without a shift is allowed. The first
// of these that is known decides.
export function isFlexible(me: DesktopMe | null): boolean {
  const shift = me?.shift;
  if (shift?.activeShift) return shift.activeShift.isAnytime === true;
  if (me?.quota && typeof me.quota.allowsOvertime === "boolean") return me.quota.allowsOvertime;
  return shift?.unscheduledAllowed === true;
}
