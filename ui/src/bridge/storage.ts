// The page's own storage keys, and the traces of an account the page keeps.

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

// Sign-out: every trace of the account the page keeps goes — the session (stored here
// outside the app), the cached account view (e-mail, names, schedule;
// account/account_cache.ts) and the cached recording preset (its profile). Kept on
// purpose: the service sessions still to end (they wait for the account's next sign-in,
// under its user id), the running recording's keys (they belong to the recorder, not to
// the view) and the cooling reminder's dismissal (a preference of this computer, not of
// the account).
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
