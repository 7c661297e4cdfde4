// The one owner of the signed-in tokens on the page. Every new pair goes through here,
// whoever got it — the page's own refresh, the upload worker's (announced with
// `session://tokens-refreshed`), the back end client's — and is kept, saved, and handed
// to the upload worker unless it came from there. The page refreshes one at a time,
// inside the app through the native side (which never sends a refresh token twice); a
// refresh answer that arrives after sign-out, or for another sign-in, is dropped.
import { messageOf, toError } from "../bridge/errors";
import { accountOf, handToUploadWorker, loadSession, refreshThroughShell, storeSession, type SessionRecord } from "../bridge/session_store";
import { request } from "./request";
import { isServiceError, ServiceError } from "./types";

// The native side's text for a refresh the service refused.
export const NATIVE_REFRESH_REFUSED_TEXT = "Session expired. Sign in again.";
// An access token closer than this to its expiry is refreshed before it is handed on
// (the back end client refreshes one that has expired by the time it looks).
export const FRESH_MARGIN_MS = 2000;
export const SIGNED_OUT_TEXT = "You are signed out.";

// A call made for a session that has ended (signed out, or another sign-in since).
export class SignedOutError extends Error {
  constructor() {
    super(SIGNED_OUT_TEXT);
    this.name = "SignedOutError";
  }
}

export interface TokenPair {
  accessToken: string;
  refreshToken: string;
  expiresAt?: number | null;
}

interface RefreshAnswer {
  accessToken: string;
  refreshToken?: string;
  expiresAt?: number | null;
}

let current: SessionRecord | null = null;
// Counts sign-ins and sign-outs: work begun under an older count is stale.
let epoch = 0;
let inflight: { token: string; epoch: number; answer: Promise<SessionRecord> } | null = null;
let saving: Promise<void> = Promise.resolve();
const listeners = new Set<(session: SessionRecord | null) => void>();

const log = (what: string, e: unknown) => console.warn(`[session] ${what}:`, messageOf(e) ?? e);

function publish(next: SessionRecord | null) {
  current = next;
  listeners.forEach((l) => l(next));
}

// The `exp` of an access token that is a JSON Web Token, in seconds since the epoch.
export function accessTokenExpiry(token: string): number | null {
  try {
    const part = token.split(".")[1];
    if (!part) return null;
    const text = atob(part.replace(/-/g, "+").replace(/_/g, "/").padEnd(Math.ceil(part.length / 4) * 4, "="));
    const exp = (JSON.parse(text) as { exp?: unknown }).exp;
    return typeof exp === "number" && Number.isFinite(exp) ? exp : null;
  } catch {
    return null;
  }
}

const expiryOf = (s: Pick<SessionRecord, "accessToken" | "expiresAt">) => accessTokenExpiry(s.accessToken) ?? s.expiresAt ?? null;

export const currentSession = () => current;

// Called with the current session (null once signed out) whenever it changes.
export function onSessionChange(listener: (session: SessionRecord | null) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// A sign-in, or the stored session at start-up, becomes the current session.
export function beginSession(session: SessionRecord) {
  epoch++;
  inflight = null;
  publish(session);
}

// Sign-out: the session is forgotten and every answer still under way for it dropped.
// Answers the session that ended.
export function endSession(): SessionRecord | null {
  const ended = current;
  epoch++;
  inflight = null;
  publish(null);
  return ended;
}

// Settles once every save begun so far has been written (or dropped).
export const savesSettled = () => saving;

// Writes the session file, then hands the tokens to the upload worker when asked; a
// save begun for a session that has ended since writes nothing.
function save(session: SessionRecord, handOver: boolean): Promise<void> {
  const mine = epoch;
  const step = saving.then(async () => {
    if (mine !== epoch) return;
    await storeSession(session);
    if (handOver && mine === epoch) await handToUploadWorker(session);
  });
  saving = step.catch((e) => log("saving the session failed", e));
  return step;
}

// The current session with other fields (the profile, the names), saved; with
// `handOver` its tokens also go to the upload worker. Answers the session as it now is.
export async function updateCurrent(
  patch: Partial<Omit<SessionRecord, "accessToken" | "refreshToken">>,
  handOver = false,
): Promise<SessionRecord | null> {
  if (!current) return null;
  const next = { ...current, ...patch };
  publish(next);
  await save(next, handOver);
  return next;
}

// The refresh request for `held`: inside the app through the native side (a refusal
// there reads as the service's 401), outside it to the service directly.
async function requestRefresh(held: SessionRecord): Promise<RefreshAnswer> {
  let viaShell: RefreshAnswer | null;
  try {
    viaShell = await refreshThroughShell(held);
  } catch (e) {
    const error = toError(e);
    if (error.message === NATIVE_REFRESH_REFUSED_TEXT) throw new ServiceError(error.message, 401);
    throw error;
  }
  if (viaShell) {
    if (!viaShell.accessToken) throw new Error("Invalid refresh response");
    return viaShell;
  }
  return request<RefreshAnswer>("/api/desktop/auth/refresh", { method: "POST", body: { refreshToken: held.refreshToken } });
}

// An access token of a session that has ended, still good for telling the back end so:
// refreshed once when it has expired. Nothing of it is kept.
export async function lastAccessToken(ended: SessionRecord): Promise<string> {
  const exp = expiryOf(ended);
  if (exp === null || exp * 1000 - Date.now() > FRESH_MARGIN_MS) return ended.accessToken;
  return (await requestRefresh(ended)).accessToken;
}

// A pair refreshed elsewhere: kept and saved, and handed to the upload worker unless it
// came from there. Ignored while signed out.
export function adoptTokens(pair: TokenPair, origin: "native" | "backend"): Promise<void> {
  if (!current || !pair?.accessToken || !pair.refreshToken) return Promise.resolve();
  if (pair.accessToken === current.accessToken && pair.refreshToken === current.refreshToken) return Promise.resolve();
  const next: SessionRecord = {
    ...current,
    accessToken: pair.accessToken,
    refreshToken: pair.refreshToken,
    expiresAt: pair.expiresAt ?? accessTokenExpiry(pair.accessToken) ?? current.expiresAt,
  };
  publish(next);
  return save(next, origin !== "native");
}

// After a refused refresh: a pair of the same account newer than `spent` — the current
// one when another came meanwhile, else the stored one (the native side writes every
// pair it gets before it tells anyone). Null when there is none.
async function newerPair(spent: SessionRecord, mine: number): Promise<SessionRecord | null> {
  const newer = (s: SessionRecord | null) => !!s && accountOf(s) === accountOf(spent) && s.refreshToken !== spent.refreshToken;
  if (mine !== epoch) return null;
  if (newer(current)) return current;
  const stored = await loadSession();
  if (mine !== epoch || !current || !newer(stored)) return null;
  if (newer(current)) return current;
  const next: SessionRecord = {
    ...current,
    accessToken: stored!.accessToken,
    refreshToken: stored!.refreshToken,
    expiresAt: stored!.expiresAt ?? accessTokenExpiry(stored!.accessToken),
  };
  publish(next);
  return next;
}

async function exchange(held: SessionRecord, mine: number): Promise<SessionRecord> {
  const spent = held.refreshToken;
  let a: RefreshAnswer;
  try {
    a = await requestRefresh(held);
  } catch (e) {
    if (mine !== epoch) throw new SignedOutError();
    if (!isServiceError(e, 401)) throw e;
    // Refused as already used: a newer pair may have come meanwhile or be stored.
    const newer = await newerPair(held, mine);
    log("refresh refused", newer ? "went on with a newer pair" : "no newer pair");
    if (newer) return newer;
    if (mine !== epoch) throw new SignedOutError();
    throw e;
  }
  if (mine !== epoch || !current) throw new SignedOutError();
  // A newer pair came meanwhile (from the native side): it stays.
  if (current.refreshToken !== spent) return current;
  const next: SessionRecord = {
    ...current,
    accessToken: a.accessToken,
    refreshToken: a.refreshToken || spent,
    expiresAt: a.expiresAt ?? accessTokenExpiry(a.accessToken),
  };
  publish(next);
  // The pair is good whether or not it could be saved here (inside the app the native
  // side has written it already); a failed save is no reason to fail the call.
  await save(next, true).catch(() => {});
  return next;
}

// One refresh of the current session at a time, shared by every caller.
function refreshCurrent(): Promise<SessionRecord> {
  if (!current) return Promise.reject(new SignedOutError());
  const spent = current.refreshToken;
  if (inflight && inflight.token === spent && inflight.epoch === epoch) return inflight.answer;
  const mine = epoch;
  const answer = exchange(current, mine).finally(() => {
    if (inflight?.answer === answer) inflight = null;
  });
  inflight = { token: spent, epoch: mine, answer };
  return answer;
}

// The access token of `used` was refused: answers a session to try again with — a newer
// pair that has arrived meanwhile, or a refreshed one.
export async function renewSession(used: SessionRecord): Promise<SessionRecord> {
  const now = current;
  if (!now || accountOf(now) !== accountOf(used)) throw new SignedOutError();
  const exp = expiryOf(now);
  if (now.accessToken !== used.accessToken && (exp === null || exp * 1000 > Date.now())) return now;
  return refreshCurrent();
}

// The current session with an access token that is not about to expire (refreshed
// first when it is), for handing to the back end client; null while signed out.
export async function freshSession(marginMs: number = FRESH_MARGIN_MS): Promise<SessionRecord | null> {
  const now = current;
  if (!now) return null;
  const exp = expiryOf(now);
  if (exp === null || exp * 1000 - Date.now() > marginMs) return now;
  return refreshCurrent();
}

// For tests: forgets everything.
export function resetTokensForTests() {
  current = null;
  epoch++;
  inflight = null;
  saving = Promise.resolve();
  listeners.clear();
}
