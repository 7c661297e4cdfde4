// The main screen's derived texts: timer, remaining time, quota line, shift card, status
// label and record hint.
import { isFlexible } from "../account/shifts";
import type { DesktopMe, Quota } from "../service/types";

// Why the native side stopped a recording by itself ("recording://stopped"'s `reason`),
// when it was the disk: the note the stop ends with.
export function diskStopText(reason: unknown): string | null {
  if (reason === "disk_full") return "The disk is full: recording stopped and what was captured is saved. Free some space to record again.";
  if (reason === "disk_low") return "The disk is almost full: recording stopped and saved. Free some space to record again.";
  return null;
}

export const PERMISSION_TEXT_START = "Grant screen capture permission in system settings";

export function permissionText(platform: "windows" | "mac" | "linux"): string {
  if (platform === "windows") return "Screen capture is required. Check that Korvelle is allowed to record your screen, then restart the app and try again.";
  // An X11 desktop always lets Korvelle record; only a Wayland desktop without a
  // screen-cast portal says no.
  if (platform === "linux")
    return "Screen recording on this Wayland desktop needs the desktop portal, and none answers. Install your desktop's portal back end (xdg-desktop-portal-gnome, xdg-desktop-portal-kde or xdg-desktop-portal-wlr), then sign out and back in.";
  return "Screen Recording permission is required. Enable Korvelle in System Settings → Privacy & Security → Screen Recording, then fully quit and reopen the app.";
}

const two = (n: number) => String(n).padStart(2, "0");

export function timerText(elapsedSeconds: number): string {
  const s = Math.max(0, Math.floor(elapsedSeconds));
  return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

export function minutesOf(seconds: number): number {
  if (!(seconds > 0)) return 0;
  return Math.max(1, Math.ceil(seconds / 60));
}

export function minutesText(m: number): string {
  if (m <= 0) return "0 min";
  if (m === 1) return "1 min";
  if (m < 60) return `${m} min`;
  const h = Math.floor(m / 60);
  const r = m % 60;
  return r === 0 ? `${h}h` : `${h}h ${r}m`;
}

export function remainingText(seconds: number, overtimeForm = false): string {
  if (seconds <= 0) return overtimeForm ? "Recording overtime" : "Limit reached";
  return `${minutesText(minutesOf(seconds))} left`;
}

export function quotaLine(quota: Quota | null | undefined, flexible: boolean): string {
  if (!quota) return "";
  const left = quota.remainingSeconds ?? 0;
  if (left <= 0) return flexible ? "Flexible shift — overtime allowed" : "No recording time left today";
  return `${minutesText(minutesOf(left))} left for today${flexible ? " · overtime allowed" : ""}`;
}

// What the screen shows at one moment.
export interface View {
  me: DesktopMe | null;
  loading: boolean;
  // A cached view shown while the fresh one is asked for.
  updating: boolean;
  recording: boolean;
  starting: boolean;
  elapsed: number;
  limit: number | null;
  permissionOk: boolean;
  permissionText: string;
}

export function remainingOf(v: View): number | null {
  if (v.recording && v.limit !== null) return Math.max(0, v.limit - v.elapsed);
  if (isFlexible(v.me)) return null;
  const left = v.me?.quota?.remainingSeconds;
  return typeof left === "number" ? left : null;
}

export function shiftCardText(v: View): string {
  const me = v.me;
  const flexible = isFlexible(me);
  const remaining = remainingOf(v);
  if (v.recording && flexible) return remaining !== null && remaining > 0 ? remainingText(remaining, true) : "Recording overtime";
  if (v.recording && remaining !== null) return remainingText(remaining);
  if (v.loading) return "Checking shift…";
  const shift = me?.shift;
  if (shift?.unscheduledAllowed && !shift.hasShiftToday) {
    if (me?.quota) return quotaLine(me.quota, true);
    return me?.recordingMessage || "Unscheduled recording allowed (8h then OT)";
  }
  const current = shift?.activeShift ?? shift?.shifts?.[0] ?? null;
  if (!current || (!shift?.hasShiftToday && !shift?.activeShift)) return me?.recordingMessage || "No shift today";
  if (me?.quota) return quotaLine(me.quota, flexible);
  if (shift.canRecordNow) return flexible ? `Flexible ${current.hours}h shift` : `Today ${current.hours}h shift scheduled`;
  return me?.recordingMessage || "Shift not active";
}

export type CardTone = "blocked" | "active" | "inactive" | "none";

export function shiftCardTone(me: DesktopMe | null): CardTone {
  const flexible = isFlexible(me);
  const canRecord = me?.shift?.canRecordNow === true;
  const left = me?.quota?.remainingSeconds;
  if ((!flexible && me?.quota && typeof left === "number" && left <= 0) || (me && !me.recordingAllowed && canRecord)) return "blocked";
  if (canRecord && me?.recordingAllowed) return "active";
  if (me?.shift?.hasShiftToday) return "inactive";
  return "none";
}

// Under the timer while recording, when there is something to count down.
export function quotaCountdown(v: View): string | null {
  if (!v.recording) return null;
  const flexible = isFlexible(v.me);
  const remaining = remainingOf(v);
  if (remaining === null && !flexible) return null;
  if (flexible) return remaining !== null && remaining > 0 ? remainingText(remaining, true) : "Recording overtime — flexible shift";
  return remainingText(remaining ?? 0);
}

// Whether the countdown under the timer says just what the shift card says (the time
// left): then a screen reader hears it once, from the card.
export function countdownRepeatsCard(v: View): boolean {
  const countdown = quotaCountdown(v);
  return countdown !== null && countdown === shiftCardText(v);
}

// The screen's answer to "would the record button take the screen?" after the account's
// and the desktop's say.
export function statusLabel(v: View): "Recording" | "Starting" | "Checking" | "Updating…" | "Ready" | "Blocked" {
  if (v.recording) return "Recording";
  if (v.starting) return "Starting";
  if (v.loading) return "Checking";
  if (v.updating) return "Updating…";
  return v.me?.recordingAllowed && v.permissionOk ? "Ready" : "Blocked";
}

// The label's colour: red while recording, green only while Start would record (not
// under a forced update), muted otherwise.
export type StatusTone = "recording" | "ready" | "plain";

export function statusTone(v: View & { forcedUpdate: boolean }): StatusTone {
  if (v.recording) return "recording";
  return statusLabel(v) === "Ready" && recordButtonState(v) === "on" ? "ready" : "plain";
}

export function recordHint(v: View): string {
  if (v.loading || (v.updating && !v.recording)) return "Checking Google Drive and shift…";
  const allowed = v.me?.recordingAllowed === true;
  if (v.permissionOk && allowed) {
    if (v.recording) return "Tap to stop";
    if (v.me?.schedule.useAgencyTimezone) return `Tap to start · shift times use ${v.me.schedule.timezoneLabel}`;
    return "Tap to start screen recording";
  }
  if (v.permissionOk) return v.me?.recordingMessage || "Recording is disabled";
  return v.permissionText;
}

// How the record button takes presses: "on"; "busy" while a recording starts; "off" when
// nothing can be recorded. Busy or off, it reads as unavailable and ignores presses but is
// never disabled: it keeps the keyboard (still on it when it turns into Stop, or after a
// refused start) and the hint that describes it says why.
export type RecordButtonState = "on" | "busy" | "off";

export function recordButtonState(v: View & { forcedUpdate: boolean }): RecordButtonState {
  if (v.recording) return "on";
  if (v.starting) return "busy";
  return v.forcedUpdate || v.loading || v.updating || v.me?.recordingAllowed !== true || !v.permissionOk ? "off" : "on";
}

export function bannerLine(version: string, notes: string | null | undefined): string {
  return `Version ${version} is ready${notes ? ` — ${notes}` : ""}.`;
}

export const SIGN_OUT_CONFIRM_TEXT = "Uploads are still in progress. Sign out anyway?";

const recordings = (n: number) => (n === 1 ? "1 recording" : `${n} recordings`);

// The question before signing out, with every reason to think again: the user's service
// sessions that could not be closed now (they are closed at the next sign-in) and the
// user's recordings still to upload (they wait on this computer for the next sign-in).
// Null when there is nothing to ask.
export function signOutQuestion({ unclosed, waiting }: { unclosed: number; waiting: number }): string | null {
  const lines: string[] = [];
  if (unclosed > 0)
    lines.push(
      unclosed === 1
        ? "A recording could not be closed on the service; it will be closed when you sign in again."
        : `${recordings(unclosed)} could not be closed on the service; they will be closed when you sign in again.`,
    );
  if (waiting > 0) lines.push(`${recordings(waiting)} will wait on this computer and upload when you sign in again.`);
  if (!lines.length) return null;
  if (waiting > 0) return [...lines, SIGN_OUT_CONFIRM_TEXT].join("\n");
  return `${lines.join("\n")} Sign out anyway?`;
}

// The uploads dialog's line about recordings other accounts left on this computer; it
// never names them.
export function otherAccountsLine(n: number): string | null {
  if (!(n > 0)) return null;
  return n === 1 ? "1 recording of another account is waiting on this computer." : `${recordings(n)} of other accounts are waiting on this computer.`;
}
