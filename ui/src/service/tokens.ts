// The one owner of the signed-in tokens on the page. Every new pair goes through here,
// whoever got it — the page's own refresh, the upload worker's (announced with
// `session://tokens-refreshed`), the back end client's — and is kept, saved, and handed
// to the upload worker unless it came from there. The page refreshes one at a time; a
// refresh answer that arrives after sign-out, or for another sign-in, is dropped.
import { messageOf } from "../bridge/errors";
import { handToUploadWorker, storeSession, type SessionRecord } from "../bridge/session_store";
import { request } from "./request";
import { isServiceError } from "./types";

// How long a refused refresh waits for a newer pair from the native side (which may
// have spent the same refresh token a moment earlier) before the session counts as over.
export const NEWER_PAIR_WAIT_MS = 3000;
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
const changed = new Set<() => void>();

const log = (what: string, e: unknown) => console.warn(`[session] ${what}:`, messageOf(e) ?? e);

function publish(next: SessionRecord | null) {
  current = next;
  changed.forEach((c) => c());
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
const owner = (s: Pick<SessionRecord, "userId" | "email">) => s.userId || s.email;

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

// An access token of a session that has ended, still good for telling the back end so:
// refreshed once when it has expired. Nothing of it is kept.
export async function lastAccessToken(ended: SessionRecord): Promise<string> {
  const exp = expiryOf(ended);
  if (exp === null || exp * 1000 - Date.now() > FRESH_MARGIN_MS) return ended.accessToken;
  const a = await request<RefreshAnswer>("/api/desktop/auth/refresh", { method: "POST", body: { refreshToken: ended.refreshToken } });
  return a.accessToken;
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

// Resolves with the current session once its refresh token is no longer `spent`, or with
// null when none came within `ms` (or the session ended).
function newerThan(spent: string, mine: number, ms: number): Promise<SessionRecord | null> {
  const answer = () => (mine === epoch && current && current.refreshToken !== spent ? current : null);
  if (answer() || mine !== epoch) return Promise.resolve(answer());
  return new Promise((resolve) => {
    const done = () => {
      if (mine === epoch && !answer()) return;
      clearTimeout(timer);
      changed.delete(done);
      resolve(answer());
    };
    const timer = setTimeout(() => {
      changed.delete(done);
      resolve(answer());
    }, ms);
    changed.add(done);
  });
}

async function exchange(spent: string, mine: number): Promise<SessionRecord> {
  let a: RefreshAnswer;
  try {
    a = await request<RefreshAnswer>("/api/desktop/auth/refresh", { method: "POST", body: { refreshToken: spent } });
  } catch (e) {
    if (mine !== epoch) throw new SignedOutError();
    if (!isServiceError(e, 401)) throw e;
    // Refused as already used: the native side may have refreshed with it first.
    const newer = await newerThan(spent, mine, NEWER_PAIR_WAIT_MS);
    log("refresh refused", newer ? "went on with the newer pair that came meanwhile" : "no newer pair came");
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
  await save(next, true);
  return next;
}

// One refresh of the current session at a time, shared by every caller.
function refreshCurrent(): Promise<SessionRecord> {
  if (!current) return Promise.reject(new SignedOutError());
  const spent = current.refreshToken;
  if (inflight && inflight.token === spent && inflight.epoch === epoch) return inflight.answer;
  const mine = epoch;
  const answer = exchange(spent, mine).finally(() => {
    if (inflight?.answer === answer) inflight = null;
  });
  inflight = { token: spent, epoch: mine, answer };
  return answer;
}

// The access token of `used` was refused: answers a session to try again with — a newer
// pair that has arrived meanwhile, or a refreshed one.
export async function renewSession(used: SessionRecord): Promise<SessionRecord> {
  const now = current;
  if (!now || owner(now) !== owner(used)) throw new SignedOutError();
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
  changed.clear();
}
