// The app shell: which screen shows, the signed-in session and the account view. It
// starts up from the stored session (showing the main screen at once with the account
// view cached for that account, while the service is asked), keeps the tokens the native
// side refreshes, and completes sign-in and sign-out. Screens read it and call its
// operations.
import { onTokensRefreshed } from "../bridge/commands";
import { clearSession, clearUploadSession, loadSession, type SessionRecord } from "../bridge/session_store";
import type { StartData } from "../bridge/start_data";
import { clearAccountTraces } from "../bridge/storage";
import { cacheAccountView, cachedAccountView } from "../account/account_cache";
import { backendSession, existingBackend, forgetBackendSession, getBackend, onBackendCreated, onBackendRefresh, recordFromBackend, revokeSignIn, signOutBackend, CALLBACK_PATH } from "../service/backend";
import { accountWithRefresh } from "../service/client";
import { adoptTokens, beginSession, endSession, lastAccessToken, onSessionChange, savesSettled, updateCurrent } from "../service/tokens";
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
  // Signed in with a cached `me` while start-up still asks the service: settles with the
  // fresh view, or null when none came (offline; or signed out, and the screen goes).
  refreshing: Promise<DesktopMe | null> | null;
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

// `startData` is what came with the document: with it, a start with no stored session
// shows the sign-in screen at the first render, and one with a session does not ask
// the native side for it.
export function createAppShell(startData: StartData = { handed: false }): AppShell {
  let state: ShellState = { phase: startData.handed && !startData.session ? "signed-out" : "boot", session: null, me: null, refreshing: null };
  const listeners = new Set<() => void>();
  const set = (next: Partial<ShellState>) => {
    state = { ...state, ...next };
    listeners.forEach((l) => l());
  };

  // Loads the account for the current session; caches it and saves the session that
  // was used (handing its tokens to the upload worker).
  async function signedInWith(session: SessionRecord) {
    const { value: me, session: used } = await accountWithRefresh(session);
    cacheAccountView(used, me);
    const kept = (await updateCurrent({ profileId: me.profileId || used.profileId || null }, true)) ?? used;
    return { session: kept, me };
  }

  // Ends the sign-in on the page: answers still under way for it are dropped, saves
  // already begun are let finish, then the session file and the account's cached
  // traces go (the next user of this computer finds none of them).
  async function forget(): Promise<SessionRecord | null> {
    const ended = endSession();
    await savesSettled();
    await clearSession();
    clearAccountTraces();
    return ended;
  }

  // Tells the back end that the sign-in has ended, so that its tokens stop working for
  // the page and the upload worker alike, and forgets the back end client's session.
  async function tellBackend(ended: SessionRecord | null) {
    const backend = await getBackend().catch(() => null);
    if (!backend) return;
    if (ended) {
      const revoked = await lastAccessToken(ended)
        .then((token) => revokeSignIn(backend, token))
        .then(
          () => true,
          (e) => (log("ending the sign-in on the service", e), false),
        );
      // Ended there: the client only forgets it (its own sign-out would refresh first).
      if (revoked) {
        await forgetBackendSession(backend).catch(() => {});
        return;
      }
    }
    await signOutBackend(backend).catch(() => {});
  }

  // A stored (or back-end) session at start-up: online (`fresh`), offline from the
  // cache, or gone.
  async function resume(session: SessionRecord, fromBackend: boolean): Promise<Pick<ShellState, "session" | "me"> & { fresh: boolean }> {
    beginSession(session);
    try {
      return { ...(await signedInWith(session)), fresh: true };
    } catch (e) {
      if (isServiceError(e, 401)) {
        if (fromBackend) await tellBackend(null);
        await forget();
        return { session: null, me: null, fresh: false };
      }
      log("starting offline", e);
      return { session, me: cachedAccountView(session), fresh: false };
    }
  }

  // The stored session's account view from the cache, shown at once while the service is
  // asked; the main screen learns the answer through `refreshing`.
  async function resumeShowingCache(session: SessionRecord, cached: DesktopMe) {
    let answer: (me: DesktopMe | null) => void = () => {};
    const refreshing = new Promise<DesktopMe | null>((resolve) => (answer = resolve));
    // Begins the session at once (its first step), before the main screen shows.
    const resuming = resume(session, false);
    set({ phase: "signed-in", session, me: cached, refreshing });
    const found = await resuming;
    answer(found.fresh ? found.me : null);
    // Signed out, or in again, meanwhile: that is the state now.
    if (state.refreshing !== refreshing) return;
    set(found.session ? { session: found.session, me: found.me ?? cached, refreshing: null } : { phase: "signed-out", session: null, me: null, refreshing: null });
  }

  // Every change of the tokens, whoever made it, reaches the screens.
  const stopChanges = onSessionChange((session) => {
    if (session && state.phase === "signed-in" && session !== state.session) set({ session });
  });
  const stopTokens = onTokensRefreshed((payload) => {
    if (!payload?.accessToken || !payload?.refreshToken) return;
    adoptTokens(payload, "native").catch((e) => log("saving refreshed tokens", e));
  });
  // The back end client may refresh by itself (its realtime socket reconnecting with an
  // expired token): the page takes that pair over, or its own refresh token is spent.
  // Followed from when the client is made (nothing here loads it).
  let stopRefresh: () => void = () => {};
  const stopBackend = onBackendCreated((backend) => {
    stopRefresh();
    stopRefresh = onBackendRefresh(backend, (s) => {
      const record = recordFromBackend(s);
      if (record) adoptTokens(record, "backend").catch((e) => log("saving refreshed tokens", e));
    });
  });

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },

    async start() {
      let found: Pick<ShellState, "session" | "me"> = { session: null, me: null };
      const stored = startData.handed ? startData.session : await loadSession();
      const cached = stored ? cachedAccountView(stored) : null;
      if (stored && cached) {
        await resumeShowingCache(stored, cached);
        return;
      }
      if (stored) {
        found = await resume(stored, false);
      } else {
        // The client keeps its session in this page's memory: only a client made
        // before start-up can have one.
        const backend = await existingBackend();
        const record = backend ? recordFromBackend(await backendSession(backend).catch(() => null)) : null;
        if (record) found = await resume(record, true);
      }
      if (!found.session && state.phase === "signed-out") return; // shown from the first render
      set({ ...found, phase: found.session ? "signed-in" : "signed-out", refreshing: null });
    },

    async completeSignIn(session) {
      beginSession(session);
      await updateCurrent({}, true);
      try {
        set({ ...(await signedInWith(session)), phase: "signed-in", refreshing: null });
      } catch (e) {
        log("loading the account", e);
        set({ session, me: null, phase: "signed-in", refreshing: null });
      }
    },

    async signOut() {
      const ended = await forget();
      await clearUploadSession().catch(() => {});
      set({ session: null, me: null, phase: "signed-out", refreshing: null });
      await tellBackend(ended);
    },

    updateSession(session) {
      set({ session });
    },

    dispose() {
      stopTokens();
      stopChanges();
      stopBackend();
      stopRefresh();
      listeners.clear();
    },
  };
}
