// The page's own calls to the service: sign-in, token refresh, the account view, the
// recording preset, recording sessions and the update check.
import { appVersion, openExternal, platformName } from "../bridge/commands";
import { patchSessionProfileId, saveSession, type SessionRecord } from "../bridge/session_store";
import { request } from "./request";
import { currentSession, renewSession, updateCurrent } from "./tokens";
import { isServiceError, type DesktopMe, type RecordingPreset, type UpdateInfo } from "./types";

export { desktopHeaders, REQUEST_TIMEOUT_MS, TIMEOUT_TEXT } from "./request";
export const SESSION_RETRY_DELAYS_MS = [200, 600, 1000, 1400, 1800, 2200];

// --- Sign-in and tokens ---

interface LoginAnswer {
  accessToken: string;
  refreshToken: string;
  expiresAt?: number | null;
  user?: { id?: string; email?: string };
  profile?: { id?: string; email?: string; firstName?: string | null; lastName?: string | null };
}

export async function signIn(email: string, password: string): Promise<SessionRecord> {
  const a = await request<LoginAnswer>("/api/desktop/auth/login", { method: "POST", body: { email, password } });
  const session: SessionRecord = {
    accessToken: a.accessToken,
    refreshToken: a.refreshToken,
    expiresAt: a.expiresAt ?? null,
    email: a.user?.email || a.profile?.email || "",
    userId: a.user?.id ?? "",
    profileId: a.profile?.id ?? null,
    firstName: a.profile?.firstName ?? null,
    lastName: a.profile?.lastName ?? null,
  };
  await saveSession(session);
  return session;
}

export interface WithSession<T> {
  value: T;
  session: SessionRecord;
}

// Runs `op` with the session's access token; on a 401, runs it once more with a newer
// pair (one that arrived meanwhile, or the one refresh shared by every caller).
export async function withRefresh<T>(session: SessionRecord, op: (accessToken: string) => Promise<T>): Promise<WithSession<T>> {
  try {
    return { value: await op(session.accessToken), session };
  } catch (e) {
    if (!isServiceError(e, 401)) throw e;
  }
  const renewed = await renewSession(session);
  return { value: await op(renewed.accessToken), session: renewed };
}

// The stored session takes the account's profile id: through the current session while
// signed in, else in the session file as it stands.
function patchProfileId(profileId: string): Promise<void> {
  const now = currentSession();
  if (!now) return patchSessionProfileId(profileId);
  return now.profileId === profileId ? Promise.resolve() : updateCurrent({ profileId }).then(() => {});
}

// --- The account view ---

const DEFAULT_PRESET: RecordingPreset = { width: 1280, height: 720, fps: 5, crf: 28, label: "Recommended" };

type Raw = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

export function toDesktopMe(raw: Raw): DesktopMe {
  const user = raw?.user ?? {};
  const profile = raw?.profile ?? {};
  const drive = raw?.drive ?? {};
  const recording = raw?.recording ?? {};
  const schedule = raw?.schedule ?? {};
  return {
    profileId: profile.id ?? "",
    email: user.email || profile.email || "",
    firstName: text(profile.firstName),
    lastName: text(profile.lastName),
    driveConnected: drive.connected === true,
    driveEmail: text(drive.googleAccountEmail),
    recordingAllowed: recording.allowed === true,
    recordingBlockedReason: text(recording.blockedReason),
    recordingMessage: text(recording.message),
    recordingQuality: text(recording.quality) ?? "balanced",
    recordingPreset: recording.preset && typeof recording.preset === "object" ? recording.preset : { ...DEFAULT_PRESET },
    schedule: {
      useAgencyTimezone: typeof schedule.useAgencyTimezone === "boolean" ? schedule.useAgencyTimezone : true,
      timezone: text(schedule.timezone) ?? "UTC",
      timezoneLabel: text(schedule.timezoneLabel) ?? "UTC",
    },
    shift: raw?.shift ?? null,
    quota: raw?.quota ?? null,
  };
}

export async function account(accessToken: string): Promise<DesktopMe> {
  const me = toDesktopMe(await request<Raw>("/api/desktop/me", { token: accessToken, timeout: true }));
  if (me.profileId) await patchProfileId(me.profileId).catch(() => {});
  return me;
}

export const accountWithRefresh = (session: SessionRecord) => withRefresh(session, account);

// --- Recording preset and sessions ---

export interface PresetAnswer {
  quality: string;
  preset: RecordingPreset;
  allowIdleRecording: boolean;
  version: string | null;
}

export const recordingPresetWithRefresh = (session: SessionRecord) =>
  withRefresh(session, async (token): Promise<PresetAnswer> => {
    const a = await request<Raw>("/api/desktop/recording-preset", { token });
    return { quality: a.quality, preset: a.preset, allowIdleRecording: Boolean(a.allowIdleRecording), version: a.version ?? null };
  });

export interface SessionStartBody {
  shiftId: string | null;
  startedAt: string;
  [key: string]: unknown;
}

export interface SessionStarted {
  recordingId: string;
  shiftId: string | null;
  maxRecordSeconds: number | null;
  quota: Raw | null;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const isOpenSessionConflict = (e: unknown) => isServiceError(e, 409) && e.message.toLowerCase().includes("session");

// The id the service names in its answer about a session still open, if any.
export function openSessionId(e: unknown): string | null {
  if (!isOpenSessionConflict(e)) return null;
  return /\(([^()\s]+)\)/.exec((e as Error).message)?.[1] ?? null;
}

// `releaseOpen` is offered the first answer about a session still open; when it
// answers true (it has closed that session) the start is tried again at once.
export async function sessionStart(
  session: SessionRecord,
  body: SessionStartBody,
  releaseOpen?: (conflict: Error) => Promise<boolean>,
): Promise<WithSession<SessionStarted>> {
  const attempt = () =>
    withRefresh(session, async (token): Promise<SessionStarted> => {
      const a = await request<Raw>("/api/desktop/recordings/session-start", { method: "POST", token, body, timeout: true });
      return {
        recordingId: a.recording?.id,
        shiftId: a.recording?.shiftId ?? body.shiftId ?? null,
        maxRecordSeconds: a.maxRecordSeconds ?? null,
        quota: a.quota ?? null,
      };
    });
  try {
    return await attempt();
  } catch (first) {
    if (!isOpenSessionConflict(first)) throw first;
    if (releaseOpen && (await releaseOpen(first as Error).catch(() => false))) {
      try {
        return await attempt();
      } catch (e) {
        if (!isOpenSessionConflict(e)) throw e;
      }
    }
    // The service may still be closing the previous session.
    for (const delay of SESSION_RETRY_DELAYS_MS) {
      await sleep(delay);
      try {
        return await attempt();
      } catch (e) {
        if (!isOpenSessionConflict(e)) throw e;
      }
    }
    throw first;
  }
}

export async function sessionEnd(session: SessionRecord, recordingId: string, mode?: "release" | "cancel"): Promise<SessionRecord> {
  const body = { recordingId, mode: mode === "release" ? "release" : "cancel" };
  const r = await withRefresh(session, (token) =>
    request<unknown>("/api/desktop/recordings/session-end", { method: "POST", token, body, timeout: true }),
  );
  return r.session;
}

// --- Update check ---

export interface UpdateOffer {
  info: UpdateInfo;
  forced: boolean;
}

// An installer is only ever fetched over https: the address when it is one, else null.
export function httpsLink(address: unknown): string | null {
  if (typeof address !== "string") return null;
  try {
    return new URL(address).protocol === "https:" ? address : null;
  } catch {
    return null;
  }
}

// Opens an update's download address in the user's browser; nothing but https is opened.
export async function openUpdate(address: string): Promise<void> {
  const link = httpsLink(address);
  if (link) await openExternal(link);
}

// An update is offered when the service names a version other than ours, older or newer,
// and an https address to download it from.
export async function checkForUpdate(): Promise<UpdateOffer | null> {
  try {
    const [version, info] = await Promise.all([
      appVersion(),
      request<UpdateInfo>(`/api/desktop/update?platform=${platformName()}`),
    ]);
    if (!info?.version || !httpsLink(info.downloadUrl)) return null;
    if (String(info.version).trim() === version.trim()) return null;
    return { info, forced: info.forceUpdate === true };
  } catch {
    return null;
  }
}
