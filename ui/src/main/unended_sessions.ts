// Service recording sessions this machine started that the service has not yet
// confirmed closed. One is kept from the moment its recording ends (or its start is
// abandoned) until a session end succeeds, in local storage, so that a reload, a
// restart or a network outage loses none; each belongs to the signed-in user who
// started it, and only that user's tokens end it (at sign-out, or after the next
// sign-in).
import type { SessionRecord } from "../bridge/session_store";
import { KEYS, local } from "../bridge/storage";
import { sessionEnd } from "../service/client";
import { ServiceError } from "../service/types";

export type EndMode = "release" | "cancel";

export interface UnendedSession {
  id: string;
  mode: EndMode;
  owner: string;
}

function read(): UnendedSession[] {
  try {
    const list = JSON.parse(local()?.getItem(KEYS.unendedSessions) ?? "[]");
    if (!Array.isArray(list)) return [];
    return list.filter(
      (u): u is UnendedSession =>
        !!u && typeof u.id === "string" && u.id !== "" && (u.mode === "release" || u.mode === "cancel") && typeof u.owner === "string",
    );
  } catch {
    return [];
  }
}

function write(list: UnendedSession[]) {
  try {
    if (list.length) local()?.setItem(KEYS.unendedSessions, JSON.stringify(list));
    else local()?.removeItem(KEYS.unendedSessions);
  } catch {
    // best effort
  }
}

// Keeps a session to end, in the mode last asked for.
export function keepUnended(id: string, mode: EndMode, owner: string) {
  const list = read();
  const known = list.find((u) => u.id === id);
  if (known) {
    known.mode = mode;
    known.owner = known.owner || owner;
  } else {
    list.push({ id, mode, owner });
  }
  write(list);
}

export function forgetUnended(id: string) {
  const list = read();
  if (list.some((u) => u.id === id)) write(list.filter((u) => u.id !== id));
}

export const findUnended = (id: string): UnendedSession | undefined => read().find((u) => u.id === id);

// The sessions of this user still to end, oldest first.
export const unendedOf = (owner: string): UnendedSession[] => read().filter((u) => u.owner === owner);

// A refusal no later try can change (an unknown or foreign recording): the session is
// not one to wait for. Refused tokens, a time-out or a busy service may pass.
export const refusedForGood = (e: unknown): boolean =>
  e instanceof ServiceError && e.status >= 400 && e.status < 500 && ![401, 408, 429].includes(e.status);

// Ends the kept sessions of `owner` with `session`'s tokens, oldest first and one at a
// time, until `deadline` (milliseconds since the epoch): the first that fails for a
// passing reason stops the round (the service is most likely unreachable). An end still
// under way at the deadline is let finish on its own. Answers the sessions still kept
// and the session last used (refreshed tokens, when the service asked for them).
export async function endKeptSessions(
  session: SessionRecord,
  owner: string,
  deadline: number,
): Promise<{ left: UnendedSession[]; session: SessionRecord }> {
  let used = session;
  for (const u of unendedOf(owner)) {
    const ms = deadline - Date.now();
    if (ms <= 0) break;
    const attempt = sessionEnd(used, u.id, u.mode).then(
      (after) => {
        forgetUnended(u.id);
        return after;
      },
      (e) => {
        if (refusedForGood(e)) forgetUnended(u.id);
        console.warn(`[recorder] ending the kept session ${u.id} failed:`, e instanceof Error ? e.message : e);
        return null;
      },
    );
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<null>((resolve) => (timer = setTimeout(() => resolve(null), ms)));
    const after = await Promise.race([attempt, late]).finally(() => clearTimeout(timer));
    if (after) used = after;
    else if (findUnended(u.id)) break;
  }
  return { left: unendedOf(owner), session: used };
}
