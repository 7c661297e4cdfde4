// The page's own calls to the service: sign-in, token refresh, the account view, the
// recording preset, recording sessions and the update check.
import { appVersion, openExternal, platformName } from "../bridge/commands";
import { loadSession, patchSessionProfileId, saveSession, type SessionRecord } from "../bridge/session_store";
import { apiBase } from "./config";
import { ServiceError, isServiceError, type DesktopMe, type RecordingPreset, type UpdateInfo } from "./types";

export const REQUEST_TIMEOUT_MS = 25_000;
export const TIMEOUT_TEXT = "The server took too long to respond. Check your connection and try again.";
export const SESSION_RETRY_DELAYS_MS = [200, 600, 1000, 1400, 1800, 2200];

const pad = (n: number) => String(n).padStart(2, "0");

export function desktopHeaders(accessToken: string, now: Date = new Date()): Record<string, string> {
  return {
    Authorization: `Bearer ${accessToken}`,
    "X-Client-Local-Date": `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`,
    "X-Client-Local-Minutes": String(now.getHours() * 60 + now.getMinutes()),
    "X-Client-Timezone-Offset": String(now.getTimezoneOffset()),
  };
}

interface RequestOptions {
  method?: "GET" | "POST";
  token?: string;
  body?: unknown;
  timeout?: boolean;
}

async function failure(response: Response): Promise<ServiceError> {
  let message = `Request failed (${response.status})`;
  try {
    const body = JSON.parse(await response.text());
    if (body && typeof body.error === "string" && body.error) message = body.error;
  } catch {
    // not JSON: the generic text stands
  }
  return new ServiceError(message, response.status);
}

async function request<T>(path: string, o: RequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = o.token ? desktopHeaders(o.token) : {};
  if (o.body !== undefined) headers["Content-Type"] = "application/json";
  const controller = o.timeout ? new AbortController() : undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timedOut = new Promise<never>((_, reject) => {
    if (!controller) return;
    timer = setTimeout(() => {
      controller.abort();
      reject(new ServiceError(TIMEOUT_TEXT, 408));
    }, REQUEST_TIMEOUT_MS);
  });
  const exchange = (async () => {
    const response = await fetch(apiBase() + path, {
      method: o.method ?? "GET",
      headers,
      body: o.body === undefined ? undefined : JSON.stringify(o.body),
      signal: controller?.signal,
    });
    if (!response.ok) throw await failure(response);
    return (await response.json()) as T;
  })();
  try {
    return await (controller ? Promise.race([exchange, timedOut]) : exchange);
  } finally {
    clearTimeout(timer);
    exchange.catch(() => {}); // the loser of the race settles unobserved
  }
}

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

export async function refresh(refreshToken: string): Promise<SessionRecord> {
  const a = await request<LoginAnswer>("/api/desktop/auth/refresh", { method: "POST", body: { refreshToken } });
  const stored = await loadSession();
  const session: SessionRecord = {
    accessToken: a.accessToken,
    refreshToken: a.refreshToken,
    expiresAt: a.expiresAt ?? null,
    email: stored?.email ?? "",
    userId: stored?.userId ?? "",
    profileId: stored?.profileId ?? null,
    firstName: stored?.firstName ?? null,
    lastName: stored?.lastName ?? null,
  };
  await saveSession(session);
  return session;
}

export interface WithSession<T> {
  value: T;
  session: SessionRecord;
}

// Runs `op` with the session's access token; on a 401, refreshes once and runs it
// once more with the new token.
export async function withRefresh<T>(session: SessionRecord, op: (accessToken: string) => Promise<T>): Promise<WithSession<T>> {
  try {
    return { value: await op(session.accessToken), session };
  } catch (e) {
    if (!isServiceError(e, 401)) throw e;
  }
  const renewed = await refresh(session.refreshToken);
  return { value: await op(renewed.accessToken), session: renewed };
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
  if (me.profileId) await patchSessionProfileId(me.profileId).catch(() => {});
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

export async function sessionStart(session: SessionRecord, body: SessionStartBody): Promise<WithSession<SessionStarted>> {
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
