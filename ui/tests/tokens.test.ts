// One owner of the tokens on the page, against a service that rotates refresh tokens
// strictly (a refresh token works once): refreshes one at a time (inside the app through
// the native side, which never sends a refresh token twice), pairs handed both ways
// between the page and the upload worker, answers for an ended sign-in dropped.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { accountWithRefresh, recordingPresetWithRefresh, sessionEnd } from "../src/service/client";
import { adoptTokens, beginSession, currentSession, endSession, freshSession, renewSession, SignedOutError } from "../src/service/tokens";
import { installFakeBridge, json, jwt, meAnswer, nativeSessionFile, resetEdges, scriptFetch, session, type Exchange } from "./fakes";

beforeEach(resetEdges);
afterEach(() => vi.useRealTimers());

// A service whose access tokens are "at-N" for the refresh token "rt-N"; each refresh
// token is taken once (`spend` lets a test spend one elsewhere, as the upload worker would).
function strictService(o: { delayMs?: number } = {}) {
  let next = 2;
  const live = new Set(["rt-1"]);
  const access = new Set(["at-1"]);
  const ok = (r: Exchange) => access.has((r.headers.Authorization ?? "").replace("Bearer ", ""));
  const net = scriptFetch({
    "POST /api/desktop/auth/refresh": async (r) => {
      if (o.delayMs) await new Promise((res) => setTimeout(res, o.delayMs));
      const token = (r.body as { refreshToken: string }).refreshToken;
      if (!live.delete(token)) return json(401, { error: "Refresh token already used." });
      const n = next++;
      live.add(`rt-${n}`);
      access.clear();
      access.add(`at-${n}`);
      return json(200, { accessToken: `at-${n}`, refreshToken: `rt-${n}`, expiresAt: 1_900_000_000 });
    },
    "GET /api/desktop/me": (r) => (ok(r) ? json(200, meAnswer()) : json(401, { error: "Access token expired." })),
    "GET /api/desktop/recording-preset": (r) => (ok(r) ? json(200, { quality: "balanced", preset: {}, allowIdleRecording: false, version: "1" }) : json(401, {})),
    "POST /api/desktop/recordings/session-end": (r) => (ok(r) ? json(200, { ok: true }) : json(401, { error: "Access token expired." })),
  });
  // The upload worker refreshes with `token` itself; answers its new pair.
  const spend = (token: string) => {
    live.delete(token);
    const n = next++;
    live.add(`rt-${n}`);
    access.clear();
    access.add(`at-${n}`);
    return { accessToken: `at-${n}`, refreshToken: `rt-${n}` };
  };
  const expire = () => access.clear();
  const refreshes = () => net.seen.filter((s) => s.path === "/api/desktop/auth/refresh").length;
  return { net, spend, expire, refreshes };
}

describe("refresh under strict rotation", () => {
  it("calls that meet an expired token at once share one refresh, and the worker gets its pair once", async () => {
    const native = nativeSessionFile(session());
    const bridge = installFakeBridge(native.answers);
    const service = strictService({ delayMs: 5 });
    beginSession(session());
    service.expire();
    const [a, b, c] = await Promise.all([accountWithRefresh(session()), recordingPresetWithRefresh(session()), sessionEnd(session(), "rec_1", "release")]);
    expect([a.session.accessToken, b.session.accessToken, c.accessToken]).toEqual(["at-2", "at-2", "at-2"]);
    expect(service.refreshes()).toBe(1);
    expect(bridge.calls.filter((x) => x.command === "set_upload_session").map((x) => x.args.accessToken)).toEqual(["at-2"]);
    expect(native.file.session).toMatchObject({ accessToken: "at-2", refreshToken: "rt-2", email: "dana@korvelle.test" });
  });

  it("after the worker refreshed first, unheard (the page was still loading), the page takes its pair and never sends the spent token", async () => {
    const native = nativeSessionFile(session());
    installFakeBridge(native.answers);
    const service = strictService();
    beginSession(session()); // the pair the page read at start-up
    // The worker refreshed a moment ago; its announcement went to no page.
    const workers = service.spend("rt-1");
    native.workerRefreshed("rt-1", workers);
    const { session: used } = await accountWithRefresh(session());
    expect(used).toMatchObject({ ...workers, email: "dana@korvelle.test" });
    expect(service.refreshes()).toBe(0);
    expect(native.file.session).toMatchObject(workers);
  });

  it("outside the app, a refused refresh goes on with a newer pair another window stored", async () => {
    const service = strictService();
    beginSession(session());
    const others = service.spend("rt-1");
    localStorage.setItem("korvelle.desktop.session", JSON.stringify(session(others)));
    const { session: used } = await accountWithRefresh(session());
    expect(used).toMatchObject(others);
    expect(service.refreshes()).toBe(1); // refused once, then no more
  });

  it("a pair the worker announced before a call is used without a refresh", async () => {
    installFakeBridge(nativeSessionFile(session()).answers);
    const service = strictService();
    beginSession(session());
    const workers = service.spend("rt-1");
    await adoptTokens(workers, "native");
    const { session: used } = await accountWithRefresh(session());
    expect(used.accessToken).toBe(workers.accessToken);
    expect(service.refreshes()).toBe(0);
  });
});

describe("a call refused with an older token", () => {
  it("goes on with a newer pair, but refreshes when that one has expired too", async () => {
    installFakeBridge(nativeSessionFile(session()).answers);
    const now = Math.floor(Date.now() / 1000);
    const renewed = jwt(now + 3600, "renewed");
    const net = scriptFetch({ "POST /api/desktop/auth/refresh": () => json(200, { accessToken: renewed, refreshToken: "rt-3", expiresAt: now + 3600 }) });
    beginSession(session());
    await adoptTokens({ accessToken: jwt(now + 3600, "live"), refreshToken: "rt-2" }, "native");
    expect((await renewSession(session())).accessToken).toBe(jwt(now + 3600, "live"));
    await adoptTokens({ accessToken: jwt(now - 10, "stale"), refreshToken: "rt-2b" }, "native");
    expect((await renewSession(session())).accessToken).toBe(renewed);
    expect(net.seen.map((s) => s.body)).toEqual([{ refreshToken: "rt-2b" }]);
  });
});

describe("an ended sign-in", () => {
  it("drops a refresh answer that arrives after sign-out: nothing saved, nothing handed over", async () => {
    const native = nativeSessionFile(session());
    const bridge = installFakeBridge(native.answers);
    let answer: ((r: Response) => void) | undefined;
    scriptFetch({
      "GET /api/desktop/me": () => json(401, { error: "Access token expired." }),
      "POST /api/desktop/auth/refresh": () => new Promise<Response>((r) => (answer = r)),
    });
    beginSession(session());
    const call = accountWithRefresh(session()).catch((e) => e);
    await vi.waitFor(() => expect(answer).toBeDefined());
    endSession();
    native.file.session = null;
    answer!(json(200, { accessToken: "at-2", refreshToken: "rt-2", expiresAt: 1 }));
    expect(await call).toBeInstanceOf(SignedOutError);
    expect(native.file.session).toBeNull();
    expect(bridge.commands()).toEqual(["refresh_desktop_session"]); // nothing saved or handed over
    expect(currentSession()).toBeNull();
  });

  it("ignores pairs announced after sign-out", async () => {
    const native = nativeSessionFile(null);
    const bridge = installFakeBridge(native.answers);
    beginSession(session());
    endSession();
    await adoptTokens({ accessToken: "at-9", refreshToken: "rt-9" }, "backend");
    expect(bridge.commands()).toEqual([]);
  });
});

describe("tokens for the back end client", () => {
  const now = () => Math.floor(Date.now() / 1000);

  it.each([
    { name: "an expired token is refreshed first", exp: () => now() - 60, refreshed: true },
    { name: "one about to expire too", exp: () => now() + 1, refreshed: true },
    { name: "a fresh one is handed on as it is", exp: () => now() + 3600, refreshed: false },
  ])("$name", async ({ exp, refreshed }) => {
    installFakeBridge(nativeSessionFile(session()).answers);
    const old = jwt(exp());
    const renewed = jwt(now() + 3600, "new");
    const net = scriptFetch({ "POST /api/desktop/auth/refresh": () => json(200, { accessToken: renewed, refreshToken: "rt-2", expiresAt: now() + 3600 }) });
    beginSession(session({ accessToken: old }));
    const [a, b] = await Promise.all([freshSession(), freshSession()]);
    expect(a!.accessToken).toBe(refreshed ? renewed : old);
    expect(b!.accessToken).toBe(a!.accessToken);
    expect(net.seen.length).toBe(refreshed ? 1 : 0);
  });
});
