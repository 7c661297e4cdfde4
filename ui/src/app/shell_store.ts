// The app shell: which screen shows, the signed-in session and the account view. It
// starts up from the stored session, keeps the tokens the native side refreshes, and
// completes sign-in and sign-out. Screens read it and call its operations.
import { onTokensRefreshed } from "../bridge/commands";
import { clearSession, clearUploadSession, loadSession, saveSession, type SessionRecord } from "../bridge/session_store";
import { readCachedMe, writeCachedMe } from "../bridge/storage";
import { backendSession, getBackend, recordFromBackend, CALLBACK_PATH } from "../service/backend";
import { accountWithRefresh } from "../service/client";
import { isServiceError, type DesktopMe } from "../service/types";

export type Route = "callback" | "app";

export function routeOf(pathname: string): Route {
  let path = pathname.endsWith("/") ? pathname.slice(0, -1) : pathname;
  if (!path) path = "/";
  return path === CALLBACK_PATH ? "callback" : "app";
}

export interface ShellState {
  phase: "boot" | "signed-out" | "signed-in";
  session: SessionRecord | null;
  me: DesktopMe | null;
}

export interface AppShell {
  getState(): ShellState;
  subscribe(listener: () => void): () => void;
  start(): Promise<void>;
  completeSignIn(session: SessionRecord): Promise<void>;
  signOut(): Promise<void>;
  // Replaces the current session; whoever changed it has saved it already.
  updateSession(session: SessionRecord): void;
  dispose(): void;
}

const log = (what: string, e: unknown) => console.warn(`[app] ${what}:`, e instanceof Error ? e.message : e);

export function createAppShell(): AppShell {
  let state: ShellState = { phase: "boot", session: null, me: null };
  const listeners = new Set<() => void>();
  const set = (next: Partial<ShellState>) => {
    state = { ...state, ...next };
    listeners.forEach((l) => l());
  };

  // Loads the account for a session; caches it and saves the session that was used.
  async function signedInWith(session: SessionRecord) {
    const { value: me, session: used } = await accountWithRefresh(session);
    writeCachedMe(me);
    const kept = { ...used, profileId: me.profileId || used.profileId || null };
    await saveSession(kept);
    return { session: kept, me };
  }

  // A stored (or back-end) session at start-up: online, offline from the cache, or gone.
  async function resume(session: SessionRecord, fromBackend: boolean): Promise<Pick<ShellState, "session" | "me">> {
    try {
      return await signedInWith(session);
    } catch (e) {
      if (isServiceError(e, 401)) {
        if (fromBackend) await (await getBackend())?.auth.signOut().catch(() => {});
        await clearSession();
        return { session: null, me: null };
      }
      log("starting offline", e);
      return { session, me: readCachedMe(session.profileId) };
    }
  }

  const stopTokens = onTokensRefreshed((payload) => {
    if (!state.session || !payload?.accessToken || !payload?.refreshToken) return;
    const session = { ...state.session, accessToken: payload.accessToken, refreshToken: payload.refreshToken };
    set({ session });
    saveSession(session).catch((e) => log("saving refreshed tokens", e));
  });

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },

    async start() {
      let found: Pick<ShellState, "session" | "me"> = { session: null, me: null };
      const stored = await loadSession();
      if (stored) {
        found = await resume(stored, false);
      } else {
        const backend = await getBackend().catch(() => null);
        const record = backend ? recordFromBackend(await backendSession(backend).catch(() => null)) : null;
        if (record) found = await resume(record, true);
      }
      set({ ...found, phase: found.session ? "signed-in" : "signed-out" });
    },

    async completeSignIn(session) {
      await saveSession(session);
      try {
        set({ ...(await signedInWith(session)), phase: "signed-in" });
      } catch (e) {
        log("loading the account", e);
        set({ session, me: null, phase: "signed-in" });
      }
    },

    async signOut() {
      await clearSession();
      await clearUploadSession().catch(() => {});
      await (await getBackend().catch(() => null))?.auth.signOut().catch(() => {});
      set({ session: null, me: null, phase: "signed-out" });
    },

    updateSession(session) {
      set({ session });
    },

    dispose() {
      stopTokens();
      listeners.clear();
    },
  };
}
