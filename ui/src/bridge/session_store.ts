// The signed-in session: inside the desktop shell the native settings file (whose
// every save also hands the tokens to the upload worker), outside it local storage.
import { shellBridge } from "./shell";
import { KEYS, local } from "./storage";
import { apiBase } from "../service/config";

export interface SessionRecord {
  accessToken: string;
  refreshToken: string;
  expiresAt: number | null;
  email: string;
  userId: string;
  profileId?: string | null;
  firstName?: string | null;
  lastName?: string | null;
}

const filled = (v: unknown) => typeof v === "string" && v.length > 0;

// A record counts as a session only with both tokens and an e-mail.
export function asSession(value: unknown): SessionRecord | null {
  if (!value || typeof value !== "object") return null;
  const r = value as Record<string, unknown>;
  if (!filled(r.accessToken) || !filled(r.refreshToken) || !filled(r.email)) return null;
  return {
    accessToken: r.accessToken as string,
    refreshToken: r.refreshToken as string,
    expiresAt: typeof r.expiresAt === "number" && Number.isFinite(r.expiresAt) ? r.expiresAt : null,
    email: r.email as string,
    userId: typeof r.userId === "string" ? r.userId : "",
    profileId: typeof r.profileId === "string" ? r.profileId : null,
    firstName: typeof r.firstName === "string" ? r.firstName : null,
    lastName: typeof r.lastName === "string" ? r.lastName : null,
  };
}

// The record in the shape of the native settings file: every key, absent ones null.
function toStored(s: SessionRecord) {
  return {
    accessToken: s.accessToken,
    refreshToken: s.refreshToken,
    expiresAt: typeof s.expiresAt === "number" ? Math.trunc(s.expiresAt) : null,
    email: s.email ?? "",
    userId: s.userId ?? "",
    profileId: s.profileId ?? null,
    firstName: s.firstName ?? null,
    lastName: s.lastName ?? null,
  };
}

export async function loadSession(): Promise<SessionRecord | null> {
  const bridge = shellBridge();
  if (bridge) {
    try {
      return asSession(await bridge.invoke("load_desktop_session"));
    } catch {
      return null;
    }
  }
  try {
    const text = local()?.getItem(KEYS.session);
    return text ? asSession(JSON.parse(text)) : null;
  } catch {
    return null;
  }
}

export async function saveSession(session: SessionRecord): Promise<void> {
  await storeSession(session);
  await handToUploadWorker(session);
}

// Writes the session file (local storage outside the shell) without handing the
// tokens to the upload worker: for tokens the native side refreshed itself.
export async function storeSession(session: SessionRecord): Promise<void> {
  const bridge = shellBridge();
  const stored = toStored(session);
  if (bridge) {
    await bridge.invoke("store_desktop_session", { apiBase: apiBase(), session: stored });
    return;
  }
  local()?.setItem(KEYS.session, JSON.stringify(stored));
}

// The account a session is of: the service user id, the e-mail when it has none. The
// native side files every upload under it.
export const accountOf = (s: Pick<SessionRecord, "userId" | "email">) => s.userId || s.email;

// Hands the tokens to the upload worker; nothing outside the shell.
export async function handToUploadWorker(session: Pick<SessionRecord, "accessToken" | "refreshToken" | "userId" | "email">): Promise<void> {
  const bridge = shellBridge();
  if (bridge)
    await bridge.invoke("set_upload_session", {
      apiBase: apiBase(),
      accessToken: session.accessToken,
      refreshToken: session.refreshToken,
      userId: accountOf(session),
    });
}

// What the native side answers for a refresh.
export interface RefreshedPair {
  accessToken: string;
  refreshToken: string;
}

// Inside the shell, the page refreshes through the native side, which runs one exchange
// at a time for the whole app (the upload worker's too), writes the new pair to the
// session file before answering, and never sends a refresh token twice: for a token the
// worker spent already it answers the worker's pair. Null outside the shell.
export async function refreshThroughShell(session: SessionRecord): Promise<RefreshedPair | null> {
  const bridge = shellBridge();
  if (!bridge) return null;
  return bridge.invoke<RefreshedPair>("refresh_desktop_session", {
    apiBase: apiBase(),
    accessToken: session.accessToken,
    refreshToken: session.refreshToken,
    userId: accountOf(session),
  });
}

export async function patchSessionProfileId(profileId: string): Promise<void> {
  const current = await loadSession();
  if (!current || current.profileId === profileId) return;
  await saveSession({ ...current, profileId });
}

export async function clearSession(): Promise<void> {
  const bridge = shellBridge();
  if (bridge) {
    try {
      await bridge.invoke("clear_desktop_session");
    } catch {
      // sign-out goes on regardless
    }
    return;
  }
  try {
    local()?.removeItem(KEYS.session);
  } catch {
    // best effort
  }
}

export async function clearUploadSession(): Promise<void> {
  const bridge = shellBridge();
  if (bridge) await bridge.invoke("clear_upload_session");
}
