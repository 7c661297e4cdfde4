// What the page knows of the service's answers.
export class ServiceError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = "ServiceError";
  }
}

export const isServiceError = (e: unknown, status?: number): e is ServiceError =>
  e instanceof ServiceError && (status === undefined || e.status === status);

export interface RecordingPreset {
  width: number;
  height: number;
  fps: number;
  crf: number;
  label: string;
  [key: string]: unknown;
}

export interface Shift {
  id: string;
  startTime?: string | null;
  endTime?: string | null;
  isAnytime?: boolean;
  hours?: number;
  breakMinutes?: number;
  isActiveNow?: boolean;
  [key: string]: unknown;
}

// The status of today's shifts, as the service sends it and as the page rebuilds it.
export interface ShiftStatus {
  hasShiftToday: boolean;
  canRecordNow: boolean;
  blockedReason: string | null;
  message: string;
  today: string;
  shifts: Shift[];
  activeShift: Shift | null;
  unscheduledAllowed?: boolean;
  [key: string]: unknown;
}

export interface Quota {
  remainingSeconds?: number;
  allowsOvertime?: boolean;
  [key: string]: unknown;
}

export interface DesktopMe {
  profileId: string;
  email: string;
  firstName: string | null;
  lastName: string | null;
  driveConnected: boolean;
  driveEmail: string | null;
  recordingAllowed: boolean;
  recordingBlockedReason: string | null;
  recordingMessage: string | null;
  recordingQuality: string;
  recordingPreset: RecordingPreset;
  schedule: { useAgencyTimezone: boolean; timezone: string; timezoneLabel: string };
  shift: ShiftStatus | null;
  quota: Quota | null;
}

export interface UpdateInfo {
  version: string;
  downloadUrl: string;
  forceUpdate: boolean;
  releaseNotes: string;
}
