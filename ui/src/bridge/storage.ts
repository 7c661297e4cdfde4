// The page's own storage keys, and the account-view cache.
import type { DesktopMe } from "../service/types";

export const KEYS = {
  session: "korvelle.desktop.session",
  me: "korvelle.desktop.me",
  recordingPreset: "korvelle.recording.preset",
  recordingStartedAt: "korvelle.recording.startedAt",
  recordingMaxSeconds: "korvelle.recording.maxSeconds",
  recordingSessionId: "korvelle.recording.sessionId",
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

export function clearRecordingKeys() {
  const store = sessionStore();
  for (const key of [KEYS.recordingStartedAt, KEYS.recordingMaxSeconds, KEYS.recordingSessionId]) {
    try {
      store?.removeItem(key);
    } catch {
      // best effort
    }
  }
}
