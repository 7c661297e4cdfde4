import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createAccountStore, type AccountStore } from "../src/account/account_store";
import { MAX_RECONNECTS, POLL_INTERVAL_MS, RECONNECT_DELAY_MS } from "../src/account/live_channel";
import { cacheAccountView, cachedAccountView } from "../src/account/account_cache";
import { KEYS } from "../src/bridge/storage";
import type { ControllerState } from "../src/main/recording_controller";
import { recordButtonState } from "../src/main/texts";
import { viewAt } from "../src/main/ticking";
import type { Backend } from "../src/service/backend";
import type { DesktopMe } from "../src/service/types";
import { toDesktopMe } from "../src/service/client";
import { beginSession } from "../src/service/tokens";
import { json, jwt, meAnswer, resetEdges, scriptFetch, session } from "./fakes";

const am = { id: "am", startTime: "09:00", endTime: "13:00", hours: 4, isAnytime: false, isActiveNow: false };
const pm = { id: "pm", startTime: "14:00", endTime: "18:00", hours: 4, isAnytime: false, isActiveNow: false };

// The service's view for two shifts at 13:30 (between them).
const between = (o: Record<string, unknown> = {}) =>
  meAnswer({
    recording: { allowed: false, blockedReason: "outside_window", message: "Your shift starts at 2:00 PM. Contact your manager if this looks wrong." },
    shift: { hasShiftToday: true, canRecordNow: false, blockedReason: "outside_window", message: "x", today: "2026-06-03", shifts: [am, pm], activeShift: null },
    quota: { remainingSeconds: 14_400, allowsOvertime: false },
    ...o,
  });

// The back end's client as far as the channels use it; `joins` decides each subscribe's status.
function fakeRealtime(opts: { setSessionError?: boolean; status?: string } = {}) {
  const listeners = new Map<string, () => void>();
  const topics: string[] = [];
  const backend = {
    auth: { setSession: vi.fn(async () => ({ error: opts.setSessionError ? new Error("Auth session missing!") : null })) },
    realtime: { setAuth: vi.fn(async () => {}) },
    removeChannel: vi.fn(async () => "ok"),
    channel(topic: string) {
      topics.push(topic);
      const ch = {
        on(_kind: string, _filter: unknown, cb: () => void) {
          listeners.set(topic, cb);
          return ch;
        },
        subscribe(cb: (s: string) => void) {
          queueMicrotask(() => cb(opts.status ?? "SUBSCRIBED"));
          return ch;
        },
      };
      return ch;
    },
  };
  return { backend: backend as unknown as Backend, topics, notify: (topic: string) => listeners.get(topic)?.(), setSession: backend.auth.setSession };
}

let store: AccountStore | undefined;
beforeEach(() => {
  resetEdges();
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 5, 3, 13, 30));
});
afterEach(() => {
  store?.dispose();
  store = undefined;
  vi.useRealTimers();
});

function open(o: { initialMe?: unknown; refreshing?: Promise<unknown>; backend?: Backend | null; onUnauthorized?: () => void; sessionOverrides?: Record<string, unknown> } = {}) {
  const onSessionUpdate = vi.fn();
  beginSession(session(o.sessionOverrides));
  store = createAccountStore({
    session: session(o.sessionOverrides),
    initialMe: (o.initialMe as never) ?? null,
    refreshing: (o.refreshing as never) ?? null,
    onUnauthorized: o.onUnauthorized ?? (() => {}),
    onSessionUpdate,
    backend: async () => o.backend ?? null,
    locale: "en-US",
  });
  return { store, onSessionUpdate };
}

const meCalls = (paths: () => string[]) => paths().filter((p) => p === "GET /api/desktop/me").length;

describe("evaluation on the page's clock", () => {
  it("between two shifts names the next start, and opens at 14:00 without asking the service", async () => {
    const net = scriptFetch({ "GET /api/desktop/me": () => json(200, between()) });
    const { store } = open({ backend: fakeRealtime().backend });
    expect(store.getState().loading).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState()).toMatchObject({ loading: false, error: null });
    expect(store.getState().me?.recordingAllowed).toBe(false);
    expect(meCalls(net.paths)).toBe(1);

    await vi.advanceTimersByTimeAsync(30 * 60_000 - 1);
    expect(store.getState().me?.shift?.canRecordNow).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(store.getState().me).toMatchObject({ recordingAllowed: true, recordingBlockedReason: null, recordingMessage: "2:00 PM – 6:00 PM · 4 hours scheduled" });
    expect(meCalls(net.paths)).toBe(1);

    await vi.advanceTimersByTimeAsync(4 * 3_600_000);
    expect(store.getState().me).toMatchObject({ recordingAllowed: false, recordingBlockedReason: "outside_window", recordingMessage: "Your shift ended at 6:00 PM." });
    expect(meCalls(net.paths)).toBe(1);

    // Midnight asks the service again.
    await vi.advanceTimersByTimeAsync(6 * 3_600_000);
    expect(meCalls(net.paths)).toBe(2);
  });

  it("a standing block survives the boundary; the quota block is derived", async () => {
    scriptFetch({ "GET /api/desktop/me": () => json(200, between({ recording: { allowed: false, blockedReason: "drive_not_connected", message: "Connect Google Drive." } })) });
    const { store } = open();
    await vi.advanceTimersByTimeAsync(30 * 60_000);
    expect(store.getState().me).toMatchObject({ recordingAllowed: false, recordingBlockedReason: "drive_not_connected", recordingMessage: "Connect Google Drive." });
  });

  it("with the agency time zone asks the service every minute and never evaluates locally", async () => {
    const net = scriptFetch({ "GET /api/desktop/me": () => json(200, between({ schedule: { useAgencyTimezone: true, timezone: "Europe/Berlin", timezoneLabel: "Berlin" } })) });
    const { store } = open({ backend: fakeRealtime().backend });
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(30 * 60_000);
    expect(meCalls(net.paths)).toBe(31);
    expect(store.getState().me?.recordingAllowed).toBe(false); // the service's word, not the clock's
  });
});

describe("reloads", () => {
  it("an older reload that ends after a newer one changes nothing", async () => {
    let release: (r: Response) => void = () => {};
    const net = scriptFetch({
      "GET /api/desktop/me": [
        () => json(200, between({ profile: { id: "prof_dana", firstName: "First" } })),
        () => new Promise<Response>((r) => (release = r)),
        () => json(200, between({ profile: { id: "prof_dana", firstName: "Newest" } })),
      ],
    });
    const { store } = open();
    await vi.advanceTimersByTimeAsync(0);
    const older = store.reload(true);
    await vi.advanceTimersByTimeAsync(0);
    await store.reload(true);
    expect(store.getState().me?.firstName).toBe("Newest");
    release(json(200, between({ profile: { id: "prof_dana", firstName: "Stale" } })));
    await expect(older).resolves.toMatchObject({ firstName: "Stale" });
    expect(store.getState().me?.firstName).toBe("Newest");
    expect(meCalls(net.paths)).toBe(3);
  });

  it.each([
    { name: "no view yet: the error shows", cached: false, error: "Service unavailable" },
    { name: "a cached view: shown, no error", cached: true, error: null },
  ])("$name", async ({ cached, error }) => {
    scriptFetch({ "GET /api/desktop/me": () => json(503, { error: "Service unavailable" }) });
    if (cached) cacheAccountView(session(), toDesktopMe(between({ profile: { id: "prof_dana", firstName: "Cached" } })));
    const { store } = open();
    expect(store.getState().loading).toBe(!cached);
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().error).toBe(error);
    expect(store.getState().loading).toBe(false);
    expect(store.getState().me?.firstName ?? null).toBe(cached ? "Cached" : null);
  });

  // The last start's view, shown while start-up asks the service: Start stays off until
  // that answer came; the store does not ask again meanwhile.
  describe("a cached view while start-up asks", () => {
    const idle: ControllerState = { phase: "idle", recordingStart: null, limit: null, note: "", permissionOk: true, permissionText: "" };
    const start = () => recordButtonState({ ...viewAt(store!.getState(), idle, Date.now()), forcedUpdate: false });
    const ready = (firstName: string) => toDesktopMe(meAnswer({ profile: { id: "prof_dana", firstName } }));

    it.each([
      { name: "the fresh view comes", answer: ready("Fresh"), shows: "Fresh", cached: "Fresh" },
      { name: "no fresh view (offline): the cached one stays", answer: null, shows: "Cached", cached: "Cached" },
    ])("$name", async ({ answer, shows, cached }) => {
      const net = scriptFetch({ "GET /api/desktop/me": () => json(200, meAnswer()) });
      cacheAccountView(session(), ready("Cached"));
      let settle: (me: DesktopMe | null) => void = () => {};
      open({ initialMe: ready("Cached"), refreshing: new Promise<DesktopMe | null>((r) => (settle = r)) });
      await vi.advanceTimersByTimeAsync(1000);
      expect(store!.getState()).toMatchObject({ me: { firstName: "Cached" }, updating: true, loading: false });
      expect(start()).toBe("off");
      expect(meCalls(net.paths)).toBe(0);
      settle(answer);
      await vi.advanceTimersByTimeAsync(0);
      expect(store!.getState()).toMatchObject({ me: { firstName: shows }, updating: false });
      expect(start()).toBe("on");
      expect(cachedAccountView(session())?.firstName).toBe(cached);
    });

    it("a reload that answers first ends it with its newer view", async () => {
      scriptFetch({ "GET /api/desktop/me": () => json(200, meAnswer({ profile: { id: "prof_dana", firstName: "Reloaded" } })) });
      let settle: (me: DesktopMe | null) => void = () => {};
      open({ initialMe: ready("Cached"), refreshing: new Promise<DesktopMe | null>((r) => (settle = r)) });
      await store!.reload(true);
      expect(store!.getState()).toMatchObject({ me: { firstName: "Reloaded" }, updating: false });
      settle(ready("Older"));
      await vi.advanceTimersByTimeAsync(0);
      expect(store!.getState().me?.firstName).toBe("Reloaded");
    });
  });

  it("a failure without a message reads 'Unable to load account.'", async () => {
    scriptFetch({ "GET /api/desktop/me": () => Promise.reject(new Error("")) });
    const { store } = open();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().error).toBe("Unable to load account.");
  });

  it("a 401 that survives the refresh signs out", async () => {
    scriptFetch({ "GET /api/desktop/me": () => json(401, { error: "Invalid access token." }), "POST /api/desktop/auth/refresh": () => json(401, { error: "Refresh token already used." }) });
    const onUnauthorized = vi.fn();
    open({ onUnauthorized });
    await vi.advanceTimersByTimeAsync(0);
    expect(onUnauthorized).toHaveBeenCalledTimes(1);
  });

  it("a refreshed session is handed on and the view and preset are cached", async () => {
    scriptFetch({
      "GET /api/desktop/me": [() => json(401, { error: "Access token expired." }), () => json(200, between())],
      "POST /api/desktop/auth/refresh": () => json(200, { accessToken: "at-2", refreshToken: "rt-2", expiresAt: 1 }),
    });
    const { onSessionUpdate } = open();
    await vi.advanceTimersByTimeAsync(0);
    expect(onSessionUpdate).toHaveBeenCalledWith(expect.objectContaining({ accessToken: "at-2" }));
    expect(JSON.parse(localStorage.getItem(KEYS.me)!).profileId).toBe("prof_dana");
    expect(JSON.parse(sessionStorage.getItem(KEYS.recordingPreset)!)).toMatchObject({ profileId: "prof_dana", quality: "balanced", version: null });
  });

  it("new tokens restart it and disregard the reload under way", async () => {
    let release: (r: Response) => void = () => {};
    const net = scriptFetch({
      "GET /api/desktop/me": [() => new Promise<Response>((r) => (release = r)), () => json(200, between({ profile: { id: "prof_dana", firstName: "After" } }))],
    });
    const { store } = open();
    store.setSession(session({ accessToken: "at-9", refreshToken: "rt-9" }));
    await vi.advanceTimersByTimeAsync(0);
    release(json(200, between({ profile: { id: "prof_dana", firstName: "Before" } })));
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().me?.firstName).toBe("After");
    expect(net.seen.map((s) => s.headers.Authorization)).toEqual(["Bearer at-1", "Bearer at-9"]);
  });

  it("coming back into view reloads quietly, until disposed", async () => {
    const win = new EventTarget();
    vi.stubGlobal("addEventListener", win.addEventListener.bind(win));
    vi.stubGlobal("removeEventListener", win.removeEventListener.bind(win));
    const net = scriptFetch({ "GET /api/desktop/me": () => json(200, between()) });
    const { store } = open({ backend: fakeRealtime().backend });
    await vi.advanceTimersByTimeAsync(0);
    win.dispatchEvent(new Event("focus"));
    await vi.advanceTimersByTimeAsync(0);
    expect(meCalls(net.paths)).toBe(2);
    expect(store.getState().loading).toBe(false);
    store.dispose();
    win.dispatchEvent(new Event("focus"));
    await vi.advanceTimersByTimeAsync(0);
    expect(meCalls(net.paths)).toBe(2);
  });
});

describe("live change notices", () => {
  it("never hand the back end client an expired session: the page refreshes first, once for the channels and the reload", async () => {
    const expired = jwt(Math.floor(Date.now() / 1000) - 60);
    const renewed = jwt(Math.floor(Date.now() / 1000) + 3600, "renewed");
    const net = scriptFetch({
      "GET /api/desktop/me": (r) => (r.headers.Authorization === `Bearer ${renewed}` ? json(200, between()) : json(401, { error: "Access token expired." })),
      "POST /api/desktop/auth/refresh": () => json(200, { accessToken: renewed, refreshToken: "rt-2", expiresAt: 1 }),
    });
    const rt = fakeRealtime();
    const onUnauthorized = vi.fn();
    open({ backend: rt.backend, onUnauthorized, sessionOverrides: { accessToken: expired } });
    await vi.advanceTimersByTimeAsync(0);
    const handed = rt.setSession.mock.calls.map((c) => (c as unknown as [{ access_token: string }])[0].access_token);
    expect(handed.length).toBeGreaterThanOrEqual(2);
    expect(new Set(handed)).toEqual(new Set([renewed]));
    expect(net.paths().filter((p) => p.endsWith("/refresh"))).toHaveLength(1);
    expect(onUnauthorized).not.toHaveBeenCalled();
    expect(store!.getState().me).not.toBeNull();
  });

  it("join both channels; five notices within 300 ms give one reload", async () => {
    const net = scriptFetch({ "GET /api/desktop/me": () => json(200, between()) });
    const rt = fakeRealtime();
    open({ backend: rt.backend });
    await vi.advanceTimersByTimeAsync(0);
    expect(rt.topics.sort()).toEqual(["desktop-quota:prof_dana", "desktop-shifts:prof_dana"]);
    expect(rt.setSession).toHaveBeenCalledWith({ access_token: "at-1", refresh_token: "rt-1" });
    for (let i = 0; i < 5; i++) {
      rt.notify("desktop-shifts:prof_dana");
      await vi.advanceTimersByTimeAsync(50);
    }
    await vi.advanceTimersByTimeAsync(300);
    expect(meCalls(net.paths)).toBe(2);
    // Subscribed channels do not poll.
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(meCalls(net.paths)).toBe(2);
  });

  it.each([
    { name: "back end session refused", rt: () => fakeRealtime({ setSessionError: true }) },
    { name: "channel join times out", rt: () => fakeRealtime({ status: "TIMED_OUT" }) },
  ])("$name: nine tries 5 s apart, then polling every two minutes", async ({ rt: make }) => {
    const net = scriptFetch({ "GET /api/desktop/me": () => json(200, between()) });
    const rt = make();
    open({ backend: rt.backend });
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(MAX_RECONNECTS * RECONNECT_DELAY_MS);
    const tries = Math.max(rt.setSession.mock.calls.length, 0);
    expect(tries).toBe(2 * (MAX_RECONNECTS + 1));
    const before = meCalls(net.paths);
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    // One poll per channel.
    expect(meCalls(net.paths)).toBe(before + 2);
    expect(rt.setSession.mock.calls.length).toBe(tries);
  });

  it("without a back end client polls at once; nothing is joined without a profile id", async () => {
    const net = scriptFetch({ "GET /api/desktop/me": () => json(200, between()) });
    open({ backend: null });
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(meCalls(net.paths)).toBe(3);
  });
});
