// Service recording sessions this machine started that the service has not yet
// confirmed closed. One is kept from the moment its recording ends (or its start is
// abandoned) until a session end succeeds, in local storage, so that a reload, a
// restart or a network outage loses none; each belongs to the signed-in user who
// started it.
import { KEYS, local } from "../bridge/storage";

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
