// The account view while the main screen shows: loaded from the service and cached,
// re-evaluated on the page at every shift start, shift end and midnight (or reloaded
// every minute when shift times follow the agency's time zone), reloaded when the
// window comes back into view and on the back end's change notices. A view shown from
// the cache at start-up is "updating" (the record button off) until start-up's own
// answer from the service came.
import type { SessionRecord } from "../bridge/session_store";
import { KEYS, sessionStore } from "../bridge/storage";
import { cacheAccountView, cachedAccountView } from "./account_cache";
import { getBackend, type Backend } from "../service/backend";
import { accountWithRefresh } from "../service/client";
import { freshSession } from "../service/tokens";
import { isServiceError, type DesktopMe, type Quota, type Shift } from "../service/types";
import { accountChannels, openLiveChannel, type LiveChannel } from "./live_channel";
import { baseOf, combine, evaluateShifts, nextEvaluation, type Base } from "./shifts";

export const AGENCY_RELOAD_MS = 60_000;
export const LOAD_FAILED_TEXT = "Unable to load account.";

export interface AccountState {
  me: DesktopMe | null;
  loading: boolean;
  // `me` is the cached view of the last start, the fresh one still to come.
  updating: boolean;
  error: string | null;
}

export const UPDATING_TEXT = "Updating…";

export interface AccountDeps {
  session: SessionRecord;
  initialMe: DesktopMe | null;
  // Start-up's own request for the account, when `initialMe` is the cached view: settles
  // with the fresh view, or null when none came.
  refreshing?: Promise<DesktopMe | null> | null;
  onUnauthorized: () => void;
  onSessionUpdate: (session: SessionRecord) => void;
  backend?: () => Promise<Backend | null>;
  locale?: string;
}

export interface AccountStore {
  getState(): AccountState;
  subscribe(listener: () => void): () => void;
  // Answers the freshly loaded view, or fails.
  reload(quiet?: boolean): Promise<DesktopMe>;
  // The current session changed elsewhere (refreshed tokens, a new sign-in).
  setSession(session: SessionRecord): void;
  dispose(): void;
}

const DEFAULT_SCHEDULE: DesktopMe["schedule"] = { useAgencyTimezone: false, timezone: "UTC", timezoneLabel: "Local device time" };

const visible = () => globalThis.document?.visibilityState !== "hidden";

export function createAccountStore(deps: AccountDeps): AccountStore {
  let state: AccountState = { me: null, loading: false, updating: false, error: null };
  const listeners = new Set<() => void>();
  const publish = (next: Partial<AccountState>) => {
    state = { ...state, ...next };
    listeners.forEach((l) => l());
  };

  let session = deps.session;
  let request = 0;
  let loadedOnce = false;
  let disposed = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let base: Base | null = null;
  let shifts: Shift[] = [];
  let quota: Quota | null = null;
  let unscheduledAllowed = false;
  let agencyTimezone = false;
  let schedule = DEFAULT_SCHEDULE;
  let profileId = "";
  let channels: LiveChannel[] = [];
  let channelKey = "";
  let removeViewListeners = () => {};

  function store(me: DesktopMe) {
    base = baseOf(me);
    shifts = (me.shift?.shifts ?? []).map((s) => ({
      id: s.id,
      startTime: s.startTime,
      endTime: s.endTime,
      isAnytime: s.isAnytime,
      hours: s.hours,
      breakMinutes: s.breakMinutes,
    }));
    quota = me.quota ?? null;
    unscheduledAllowed = me.shift?.unscheduledAllowed === true;
    agencyTimezone = me.schedule?.useAgencyTimezone === true;
    schedule = me.schedule ?? DEFAULT_SCHEDULE;
    loadedOnce = true;
    if (me.profileId) profileId = me.profileId;
  }

  function apply(me: DesktopMe, used: SessionRecord) {
    if (used.accessToken !== session.accessToken) {
      session = used;
      deps.onSessionUpdate(used);
    }
    store(me);
    cacheAccountView(used, me);
    try {
      sessionStore()?.setItem(
        KEYS.recordingPreset,
        JSON.stringify({ profileId: me.profileId, quality: me.recordingQuality, preset: me.recordingPreset, version: null, cachedAt: Date.now() }),
      );
    } catch {
      // best effort
    }
    publish({ me, error: null, updating: false });
    schedule_();
    connectChannels();
  }

  function reevaluate() {
    if (!base) return;
    if (agencyTimezone) {
      quietReload();
      return;
    }
    publish({ me: combine(base, evaluateShifts(shifts, unscheduledAllowed, new Date(), deps.locale), quota, schedule) });
  }

  function schedule_() {
    clearTimeout(timer);
    if (disposed) return;
    if (agencyTimezone) {
      timer = setTimeout(() => {
        quietReload();
        schedule_();
      }, AGENCY_RELOAD_MS);
      return;
    }
    const next = nextEvaluation(shifts, new Date());
    timer = setTimeout(() => {
      if (next.midnight) {
        quietReload();
      } else {
        reevaluate();
        schedule_();
      }
    }, next.delayMs);
  }

  async function reload(quiet = false): Promise<DesktopMe> {
    const mine = ++request;
    const latest = () => mine === request && !disposed;
    if (!quiet && !loadedOnce) publish({ loading: true });
    const used = session;
    try {
      const { value: me, session: after } = await accountWithRefresh(used);
      // The account call has already written the profile id into the stored session.
      if (latest()) apply(me, after);
      return me;
    } catch (e) {
      if (latest()) {
        if (isServiceError(e, 401)) deps.onUnauthorized();
        else if (!loadedOnce) publish({ error: (e instanceof Error && e.message) || LOAD_FAILED_TEXT });
      }
      throw e;
    } finally {
      if (latest() && state.loading) publish({ loading: false });
    }
  }

  const quietReload = () => void reload(true).catch(() => {});

  function connectChannels() {
    const key = `${profileId}\n${session.accessToken}\n${session.refreshToken}`;
    if (disposed || key === channelKey) return;
    channelKey = key;
    channels.forEach((c) => c.stop());
    channels = [];
    if (!profileId) return;
    // The current tokens, refreshed first (one refresh for the whole page) when they are
    // about to expire.
    const tokens = async () => (await freshSession()) ?? session;
    channels = accountChannels(profileId).map((spec) =>
      openLiveChannel({ spec, tokens, backend: deps.backend ?? getBackend, reload: quietReload, isVisible: visible }),
    );
  }

  // Start-up's answer: the fresh view is taken as a reload's; without one (offline) the
  // cached view stays, no longer marked as updating, and is reloaded as usual from then on.
  // A reload that answered first has ended the updating already, with a newer view.
  function awaitStartUp(refreshing: Promise<DesktopMe | null>) {
    publish({ updating: true });
    void refreshing.then((me) => {
      if (disposed || !state.updating) return;
      if (me) apply(me, session);
      else publish({ updating: false });
    });
  }

  function start(firstGiven: DesktopMe | null, refreshing: Promise<DesktopMe | null> | null = null) {
    const first = firstGiven ?? cachedAccountView(session);
    profileId = first?.profileId || session.profileId || "";
    if (first) {
      store(first);
      publish({ me: first, loading: false });
      schedule_();
    } else {
      publish({ loading: true });
    }
    connectChannels();

    const onFocus = () => {
      if (visible()) quietReload();
    };
    globalThis.addEventListener?.("focus", onFocus);
    globalThis.document?.addEventListener("visibilitychange", onFocus);
    removeViewListeners = () => {
      globalThis.removeEventListener?.("focus", onFocus);
      globalThis.document?.removeEventListener("visibilitychange", onFocus);
    };
    if (refreshing && first) awaitStartUp(refreshing);
    else void reload(first !== null).catch(() => {});
  }

  start(deps.initialMe, deps.refreshing ?? null);

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    reload,
    setSession(next) {
      const changed = next.accessToken !== session.accessToken || next.refreshToken !== session.refreshToken;
      session = next;
      if (!changed || disposed) return;
      // New tokens: start over, disregarding reloads still under way.
      removeViewListeners();
      clearTimeout(timer);
      request++;
      start(state.me);
    },
    dispose() {
      disposed = true;
      request++;
      clearTimeout(timer);
      removeViewListeners();
      channels.forEach((c) => c.stop());
      channels = [];
      listeners.clear();
    },
  };
}
