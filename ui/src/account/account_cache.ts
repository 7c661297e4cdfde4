// The account view last shown, kept in the page's storage so that a start with a stored
// session shows the main screen at once, before the service answers. It is filed under
// the account it belongs to (`accountOf`): another account's entry, one too old, or one
// that does not read as a view is never shown. Only the view's own fields are kept
// (names, schedule, shift, quota; no token, nothing of the session). Sign-out removes it
// with the account's other traces.
import { accountOf, type SessionRecord } from "../bridge/session_store";
import { KEYS, local } from "../bridge/storage";
import type { DesktopMe } from "../service/types";

// Older than this, the view says too little about today's shifts and quota to show.
export const ACCOUNT_VIEW_MAX_AGE_MS = 7 * 24 * 60 * 60 * 1000;
// A clock set back a little still reads an entry; one from far ahead does not.
const FUTURE_SLACK_MS = 5 * 60 * 1000;

type Owner = Pick<SessionRecord, "userId" | "email" | "profileId">;

interface Entry {
  account: string;
  profileId: string;
  cachedAt: number;
  me: DesktopMe;
}

// Every field of the view, and nothing else the answer may carry.
const FIELDS: Record<keyof DesktopMe, true> = {
  profileId: true,
  email: true,
  firstName: true,
  lastName: true,
  driveConnected: true,
  driveEmail: true,
  recordingAllowed: true,
  recordingBlockedReason: true,
  recordingMessage: true,
  recordingQuality: true,
  recordingPreset: true,
  schedule: true,
  shift: true,
  quota: true,
};

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

// A stored view that the main screen can draw.
function isView(v: unknown): v is DesktopMe {
  if (!isObject(v) || !isObject(v.schedule) || !isObject(v.recordingPreset)) return false;
  return (
    typeof v.profileId === "string" &&
    typeof v.email === "string" &&
    typeof v.recordingAllowed === "boolean" &&
    typeof v.schedule.timezoneLabel === "string" &&
    (v.shift === null || isObject(v.shift)) &&
    (v.quota === null || isObject(v.quota))
  );
}

export function cacheAccountView(owner: Owner, me: DesktopMe, now: number = Date.now()) {
  const view = Object.fromEntries(Object.keys(FIELDS).map((k) => [k, me[k as keyof DesktopMe] ?? null])) as unknown as DesktopMe;
  const entry: Entry = { account: accountOf(owner), profileId: me.profileId, cachedAt: now, me: view };
  try {
    local()?.setItem(KEYS.me, JSON.stringify(entry));
  } catch {
    // best effort: the next start waits for the service instead
  }
}

// The view cached for `owner`'s account (and profile, when the session names one), or
// null: none, another account's, too old, or unreadable.
export function cachedAccountView(owner: Owner, now: number = Date.now()): DesktopMe | null {
  try {
    const text = local()?.getItem(KEYS.me);
    if (!text) return null;
    const entry = JSON.parse(text) as Partial<Entry> | null;
    if (!isObject(entry) || !isView(entry.me)) return null;
    const account = accountOf(owner);
    if (!account || entry.account !== account) return null;
    if (owner.profileId && entry.me.profileId !== owner.profileId) return null;
    const age = now - Number(entry.cachedAt);
    if (!Number.isFinite(age) || age > ACCOUNT_VIEW_MAX_AGE_MS || age < -FUTURE_SLACK_MS) return null;
    return entry.me;
  } catch {
    return null;
  }
}
