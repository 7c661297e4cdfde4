// The page's own storage keys, and the account-view cache.
import type { DesktopMe } from "../service/types";

export const KEYS = {
  session: "korvelle.desktop.session",
  me: "korvelle.desktop.me",
  recordingPreset: "korvelle.recording.preset",
  recordingStartedAt: "korvelle.recording.startedAt",
  recordingMaxSeconds: "korvelle.recording.maxSeconds",
  recordingSessionId: "korvelle.recording.sessionId",
  // The account whose recording the keys above describe.
  recordingOwner: "korvelle.recording.owner",
  unendedSessions: "korvelle.recording.unended",
  coolingFanDismissed: "korvelle:cooling-fan-dismissed",
} as const;

// Storage can be missing or refuse (private modes, quota); the page goes on without it.
export function local(): Storage | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

export function sessionStore(): Storage | undefined {
  try {
    return globalThis.sessionStorage ?? undefined;
  } catch {
    return undefined;
  }
}

function setItem(store: Storage | undefined, key: string, value: string) {
  try {
    store?.setItem(key, value);
  } catch {
    // best effort
  }
}

export function writeCachedMe(me: DesktopMe, now: number = Date.now()) {
  setItem(local(), KEYS.me, JSON.stringify({ profileId: me.profileId, me, cachedAt: now }));
}

// The cached account view; with a profile id, only that profile's.
export function readCachedMe(profileId?: string | null): DesktopMe | null {
  try {
    const text = local()?.getItem(KEYS.me);
    if (!text) return null;
    const cached = JSON.parse(text) as { profileId?: unknown; me?: DesktopMe };
    if (!cached || typeof cached !== "object" || !cached.me || typeof cached.me !== "object") return null;
    if (profileId && cached.profileId !== profileId) return null;
    return cached.me;
  } catch {
    return null;
  }
}

// Sign-out: every trace of the account the page keeps goes — the session (stored here
// outside the app), the cached account view (e-mail, names, schedule) and the cached
// recording preset (its profile). Kept on purpose: the service sessions still to end
// (they wait for the account's next sign-in, under its user id), the running
// recording's keys (they belong to the recorder, not to the view) and the cooling
// reminder's dismissal (a preference of this computer, not of the account).
export function clearAccountTraces() {
  for (const [store, key] of [
    [local(), KEYS.session],
    [local(), KEYS.me],
    [sessionStore(), KEYS.recordingPreset],
  ] as const) {
    try {
      store?.removeItem(key);
    } catch {
      // best effort
    }
  }
}

export function clearRecordingKeys() {
  const store = sessionStore();
  for (const key of [KEYS.recordingStartedAt, KEYS.recordingMaxSeconds, KEYS.recordingSessionId, KEYS.recordingOwner]) {
    try {
      store?.removeItem(key);
    } catch {
      // best effort
    }
  }
}
