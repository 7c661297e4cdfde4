import { createHash } from "node:crypto";
import { createClient } from "@supabase/supabase-js";
import WebSocket from "ws";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createAccountStore } from "../src/account/account_store";
import { finishGoogleSignIn, CALLBACK_TEXTS } from "../src/app/callback";
import { createAppShell, routeOf, type AppShell } from "../src/app/shell_store";
import { EMPTY_FIELDS_TEXT, startGoogleSignIn, submitSignIn } from "../src/app/sign_in";
import { asSession } from "../src/bridge/session_store";
import { cacheAccountView, cachedAccountView } from "../src/account/account_cache";
import { KEYS } from "../src/bridge/storage";
import { backendOptions, setBackendForTests, signInPending } from "../src/service/backend";
import { accountWithRefresh, toDesktopMe } from "../src/service/client";
import { SignedOutError } from "../src/service/tokens";
import { fakeBackend, installFakeBridge, json, jwt, meAnswer, nativeSessionFile, resetEdges, scriptFetch, session } from "./fakes";

let shell: AppShell | undefined;
beforeEach(resetEdges);
afterEach(() => {
  shell?.dispose();
  shell = undefined;
  vi.useRealTimers();
});

const backendSessionOf = (overrides: Record<string, unknown> = {}) => ({
  access_token: "sb-at",
  refresh_token: "sb-rt",
  expires_at: 1_900_000_500,
  user: { id: "usr_google", email: "dana@korvelle.test" },
  ...overrides,
});

describe("routing", () => {
  it.each([
    ["/auth/callback", "callback"],
    ["/auth/callback/", "callback"],
    ["/auth/callback/x", "app"],
    ["/", "app"],
    ["", "app"],
    ["/index.html", "app"],
  ])("%j shows %s", (path, route) => expect(routeOf(path)).toBe(route));
});

describe("start-up", () => {
  const cached = toDesktopMe(meAnswer({ profile: { id: "prof_dana", firstName: "Cached" } }));

  it.each([
    { name: "stored session, service answers", me: () => json(200, meAnswer()), phase: "signed-in", firstName: "Dana", stays: true },
    { name: "stored session, service fails: offline with the cache", me: () => json(500, { error: "boom" }), phase: "signed-in", firstName: "Cached", stays: true },
    { name: "stored session, service unreachable: offline", me: () => Promise.reject(new TypeError("Failed to fetch")), phase: "signed-in", firstName: "Cached", stays: true },
    { name: "stored session revoked: sign-in, session gone", me: () => json(401, { error: "Invalid access token." }), phase: "signed-out", firstName: undefined, stays: false },
  ])("$name", async ({ me, phase, firstName, stays }) => {
    const native = nativeSessionFile(session());
    installFakeBridge(native.answers);
    cacheAccountView(session(), cached);
    scriptFetch({ "GET /api/desktop/me": me as never, "POST /api/desktop/auth/refresh": () => json(401, { error: "Refresh token already used." }) });
    shell = createAppShell();
    expect(shell.getState().phase).toBe("boot");
    await shell.start();
    const state = shell.getState();
    expect(state.phase).toBe(phase);
    expect(state.me?.firstName).toBe(firstName);
    expect(native.file.session !== null).toBe(stays);
    if (phase === "signed-in") expect(state.session?.accessToken).toBe("at-1");
  });

  // The shell hands the main window's page its stored session with the document.
  it("with the document's start data, shows the right screen without asking the native side", async () => {
    const native = nativeSessionFile(session({ accessToken: "at-file" }));
    const bridge = installFakeBridge(native.answers);
    scriptFetch({ "GET /api/desktop/me": (r) => (r.headers.Authorization === "Bearer at-1" ? json(200, meAnswer()) : json(401, {})) });

    shell = createAppShell({ handed: true, session: null });
    expect(shell.getState().phase).toBe("signed-out"); // the first render, before start-up ran
    await shell.start();
    expect(shell.getState().phase).toBe("signed-out");
    shell.dispose();

    shell = createAppShell({ handed: true, session: asSession(session())! });
    await shell.start();
    expect(shell.getState()).toMatchObject({ phase: "signed-in", session: { accessToken: "at-1" }, me: { firstName: "Dana" } });
    expect(bridge.commands()).not.toContain("load_desktop_session");

    // A document that came without it (a browser, the back end's callback) asks.
    shell.dispose();
    shell = createAppShell({ handed: false });
    expect(shell.getState().phase).toBe("boot");
    await shell.start();
    expect(bridge.commands()).toContain("load_desktop_session");
  });

  it("offline start-up uses only the cache of the stored profile", async () => {
    installFakeBridge(nativeSessionFile(session()).answers);
    cacheAccountView(session(), toDesktopMe(meAnswer({ profile: { id: "prof_someone_else" } })));
    shell = createAppShell();
    await shell.start();
    expect(shell.getState()).toMatchObject({ phase: "signed-in", me: null });
  });

  it("online start-up caches the account and keeps the session that was used", async () => {
    localStorage.setItem(KEYS.session, JSON.stringify(session()));
    scriptFetch({
      "GET /api/desktop/me": (r) => (r.headers.Authorization === "Bearer at-2" ? json(200, meAnswer()) : json(401, {})),
      "POST /api/desktop/auth/refresh": () => json(200, { accessToken: "at-2", refreshToken: "rt-2", expiresAt: 5 }),
    });
    shell = createAppShell();
    await shell.start();
    expect(shell.getState().session).toMatchObject({ accessToken: "at-2", profileId: "prof_dana" });
    expect(JSON.parse(localStorage.getItem(KEYS.session)!)).toMatchObject({ accessToken: "at-2", refreshToken: "rt-2" });
    expect(cachedAccountView(session())?.firstName).toBe("Dana");
  });

  // A start with a stored session shows the main screen at once with the cached view of
  // that account, marked as refreshing until the service answered.
  describe("showing the cached view at once", () => {
    const other = session({ userId: "usr_sam", email: "sam@korvelle.test", profileId: "prof_sam" });
    it.each([
      { name: "the same account's view, service answers", cachedFor: session(), me: () => json(200, meAnswer()), early: "Cached", answer: "Dana", end: "signed-in" },
      { name: "the same account's view, service unreachable", cachedFor: session(), me: () => Promise.reject(new TypeError("Failed to fetch")), early: "Cached", answer: null, end: "signed-in" },
      { name: "the same account's view, session revoked", cachedFor: session(), me: () => json(401, { error: "Invalid access token." }), early: "Cached", answer: null, end: "signed-out" },
      { name: "another account's view: never shown", cachedFor: other, me: () => json(200, meAnswer()), early: null, answer: undefined, end: "signed-in" },
    ])("$name", async ({ cachedFor, me, early, answer, end }) => {
      installFakeBridge(nativeSessionFile(session()).answers);
      cacheAccountView(cachedFor, toDesktopMe(meAnswer({ profile: { id: cachedFor.profileId, firstName: "Cached" } })));
      let release: () => void = () => {};
      const held = new Promise<void>((r) => (release = r));
      scriptFetch({ "GET /api/desktop/me": async () => (await held, me()) as never, "POST /api/desktop/auth/refresh": () => json(401, { error: "Refresh token already used." }) });
      shell = createAppShell();
      const started = shell.start();
      await vi.waitFor(() => expect(shell!.getState().phase).toBe(early ? "signed-in" : "boot"));
      const before = shell.getState();
      if (early) expect(before).toMatchObject({ session: { accessToken: "at-1" }, me: { firstName: early } });
      expect(before.refreshing !== null).toBe(early !== null);
      release();
      await started;
      if (before.refreshing) expect((await before.refreshing)?.firstName ?? null).toBe(answer);
      expect(shell.getState()).toMatchObject({ phase: end, refreshing: null });
      if (end === "signed-out") expect(cachedAccountView(session())).toBeNull();
    });

    it("a sign-out before the answer stays signed out", async () => {
      installFakeBridge(nativeSessionFile(session()).answers);
      cacheAccountView(session(), toDesktopMe(meAnswer({ profile: { id: "prof_dana", firstName: "Cached" } })));
      let release: () => void = () => {};
      const held = new Promise<void>((r) => (release = r));
      scriptFetch({ "GET /api/desktop/me": async () => (await held, json(200, meAnswer())) });
      shell = createAppShell();
      const started = shell.start();
      await vi.waitFor(() => expect(shell!.getState().phase).toBe("signed-in"));
      await shell.signOut();
      expect(cachedAccountView(session())).toBeNull();
      release();
      await started;
      expect(shell.getState()).toMatchObject({ phase: "signed-out", session: null, me: null });
    });
  });

  it("with nothing stored and no back end, shows sign-in", async () => {
    const net = scriptFetch({});
    shell = createAppShell();
    await shell.start();
    expect(shell.getState().phase).toBe("signed-out");
    expect(net.seen).toHaveLength(0);
  });

  it("with nothing stored, takes the back end's session and keeps its profile", async () => {
    fakeBackend({ sessions: [backendSessionOf()] });
    const net = scriptFetch({ "GET /api/desktop/me": () => json(200, meAnswer()) });
    shell = createAppShell();
    await shell.start();
    expect(net.seen[0].headers.Authorization).toBe("Bearer sb-at");
    expect(shell.getState().session).toMatchObject({ accessToken: "sb-at", refreshToken: "sb-rt", userId: "usr_google", profileId: "prof_dana" });
    expect(JSON.parse(localStorage.getItem(KEYS.session)!).profileId).toBe("prof_dana");
  });

  it("signs the back end out when its session is refused", async () => {
    const backend = fakeBackend({ sessions: [backendSessionOf()] });
    scriptFetch({ "GET /api/desktop/me": () => json(401, {}), "POST /api/desktop/auth/refresh": () => json(401, {}) });
    shell = createAppShell();
    await shell.start();
    expect(shell.getState().phase).toBe("signed-out");
    expect(backend.signOut).toHaveBeenCalledOnce();
  });

  it("ignores a back-end session without a user", async () => {
    fakeBackend({ sessions: [backendSessionOf({ user: null })] });
    const net = scriptFetch({});
    shell = createAppShell();
    await shell.start();
    expect([shell.getState().phase, net.seen.length]).toEqual(["signed-out", 0]);
  });
});

describe("refreshed tokens from the native side", () => {
  it("are ignored while signed out", async () => {
    const native = nativeSessionFile();
    const bridge = installFakeBridge(native.answers);
    shell = createAppShell();
    await shell.start();
    const before = bridge.calls.length;
    bridge.emit("session://tokens-refreshed", { accessToken: "at-9", refreshToken: "rt-9" });
    expect(bridge.calls.length).toBe(before);
    expect(shell.getState().session).toBeNull();
  });

  it("replace the tokens of the current session and are saved, not handed back to the worker that sent them", async () => {
    const native = nativeSessionFile(session());
    const bridge = installFakeBridge(native.answers);
    scriptFetch({ "GET /api/desktop/me": () => json(200, meAnswer()) });
    shell = createAppShell();
    await shell.start();
    const before = bridge.calls.length;
    bridge.emit("session://tokens-refreshed", { accessToken: "at-9", refreshToken: "rt-9" });
    await vi.waitFor(() => expect(native.file.session).toMatchObject({ accessToken: "at-9", refreshToken: "rt-9", profileId: "prof_dana" }));
    expect(shell.getState().session).toMatchObject({ accessToken: "at-9", refreshToken: "rt-9", email: "dana@korvelle.test" });
    expect(bridge.commands().slice(before)).toEqual(["store_desktop_session"]);
  });
});

describe("sign-in, completion and sign-out", () => {
  // The refused field takes the keyboard and is marked invalid, described by the error.
  it.each([
    { email: "", password: "pw", focus: "email", invalid: ["email"] },
    { email: "   ", password: "pw", focus: "email", invalid: ["email"] },
    { email: "dana@korvelle.test", password: "", focus: "password", invalid: ["password"] },
    { email: "", password: "", focus: "email", invalid: ["email", "password"] },
  ])("email $email and password $password ask for both without calling the service", async ({ email, password, focus, invalid }) => {
    const net = scriptFetch({});
    expect(await submitSignIn(email, password, async () => {})).toEqual({ text: EMPTY_FIELDS_TEXT, focus, invalid });
    expect(net.seen).toHaveLength(0);
  });

  it("trims the e-mail, sends a password of spaces as typed, and completes", async () => {
    const net = scriptFetch({ "POST /api/desktop/auth/login": () => json(200, { accessToken: "a", refreshToken: "r", user: { id: "u", email: "dana@korvelle.test" }, profile: { id: "p" } }) });
    const complete = vi.fn(async () => {});
    expect(await submitSignIn("  dana@korvelle.test ", "   ", complete)).toBeNull();
    expect(net.seen[0].body).toEqual({ email: "dana@korvelle.test", password: "   " });
    expect(complete).toHaveBeenCalledWith(expect.objectContaining({ accessToken: "a", email: "dana@korvelle.test" }));
  });

  // Refused credentials: the password is retyped, both fields are marked. A failure that
  // is not about them leaves the keyboard where it was.
  it.each([
    ["the service's refusal", () => json(401, { error: "Invalid email or password." }), { text: "Invalid email or password.", focus: "password", invalid: ["email", "password"] }],
    ["a service that cannot answer", () => json(503, { error: "Service unavailable." }), { text: "Service unavailable.", focus: null, invalid: [] }],
    ["a transport failure", () => Promise.reject(new TypeError("Failed to fetch")), { text: "Sign in failed.", focus: null, invalid: [] }],
  ])("shows %s", async (_name, answer, refusal) => {
    scriptFetch({ "POST /api/desktop/auth/login": answer as never });
    expect(await submitSignIn("dana@korvelle.test", "pw", async () => {})).toEqual(refusal);
  });

  it("completion opens the main screen with the account, or without it when the account fails", async () => {
    const native = nativeSessionFile();
    const bridge = installFakeBridge(native.answers);
    scriptFetch({ "GET /api/desktop/me": [() => json(200, meAnswer()), () => json(503, {})] });
    shell = createAppShell();
    await shell.completeSignIn(session({ profileId: null }));
    expect(shell.getState()).toMatchObject({ phase: "signed-in", me: { profileId: "prof_dana" }, session: { profileId: "prof_dana" } });
    expect(bridge.commands().slice(0, 2)).toEqual(["store_desktop_session", "set_upload_session"]);
    await shell.completeSignIn(session({ accessToken: "at-3" }));
    expect(shell.getState()).toMatchObject({ phase: "signed-in", me: null, session: { accessToken: "at-3" } });
  });

  it("sign-out clears both sessions and the back end, even when clearing fails", async () => {
    const backend = fakeBackend();
    const bridge = installFakeBridge({ clear_desktop_session: () => { throw "Device or resource busy"; }, clear_upload_session: () => null });
    shell = createAppShell();
    shell.updateSession(session() as never);
    await shell.signOut();
    expect(bridge.commands()).toEqual(["clear_desktop_session", "clear_upload_session"]);
    expect(backend.signOut).toHaveBeenCalledOnce();
    expect(shell.getState()).toEqual({ phase: "signed-out", session: null, me: null, refreshing: null });
  });
});

describe("sign-out on a shared computer", () => {
  it("leaves no e-mail, name, profile or schedule of the account in the page's storage", async () => {
    const view = meAnswer({ schedule: { useAgencyTimezone: true, timezone: "Europe/Lisbon", timezoneLabel: "Lisbon office time" } });
    scriptFetch({ "GET /api/desktop/me": () => json(200, view) });
    shell = createAppShell();
    await shell.completeSignIn(session());
    // The main screen's account view, loaded once: it caches the view and the preset.
    const account = createAccountStore({ session: shell.getState().session!, initialMe: shell.getState().me, onUnauthorized: () => {}, onSessionUpdate: () => {}, backend: async () => null });
    await account.reload(true);
    account.dispose();
    const kept = JSON.stringify([{ id: "rec_1", mode: "release", owner: "usr_dana" }]);
    localStorage.setItem(KEYS.unendedSessions, kept);
    localStorage.setItem(KEYS.coolingFanDismissed, "1");
    const stored = (s: Storage) => Array.from({ length: s.length }, (_, i) => `${s.key(i)}=${s.getItem(s.key(i)!)}`).join("\n");
    const everything = () => `${stored(localStorage)}\n${stored(sessionStorage)}`;
    const traces = ["dana@korvelle.test", "Dana", "Reyes", "prof_dana", "Lisbon"];
    expect(traces.filter((t) => everything().includes(t))).toEqual(traces);

    await shell.signOut();
    expect(traces.filter((t) => everything().includes(t))).toEqual([]);
    // What waits for the account's next sign-in, and this computer's own preference, stay.
    expect(localStorage.getItem(KEYS.unendedSessions)).toBe(kept);
    expect(localStorage.getItem(KEYS.coolingFanDismissed)).toBe("1");
  });
});

describe("Google sign-in", () => {
  it("says it is not configured without a back end", async () => {
    const navigate = vi.fn();
    expect(await startGoogleSignIn(navigate, "korvelle://app")).toEqual({ error: "Google sign-in is not configured." });
    expect(navigate).not.toHaveBeenCalled();
  });

  it("sends the page to the back end's address with our callback as the way back", async () => {
    const backend = fakeBackend();
    const navigate = vi.fn();
    expect(await startGoogleSignIn(navigate, "korvelle://app")).toEqual({ navigating: true });
    expect(backend.signInWithOAuth).toHaveBeenCalledWith({ provider: "google", options: { redirectTo: "korvelle://app/auth/callback", skipBrowserRedirect: true } });
    expect(navigate).toHaveBeenCalledWith("https://project.backend.test/auth/v1/authorize?provider=google");
  });

  it.each([
    ["an error answer", () => ({ data: {}, error: { message: "Provider is disabled" } }), "Provider is disabled"],
    ["a thrown error", () => { throw new Error("network down"); }, "network down"],
    ["a thrown non-error", () => { throw 42; }, "Google sign-in failed."],
  ])("shows %s", async (_n, oauth, text) => {
    fakeBackend({ oauth });
    expect(await startGoogleSignIn(() => {}, "http://localhost")).toEqual({ error: text });
  });
});

describe("Google sign-in callback", () => {
  const project = "https://project.backend.test";
  const callback = "korvelle://app/auth/callback";
  // The back end's own client with the page's options, against a scripted back end.
  const realBackend = () => {
    // Node 20 has no WebSocket of its own; the page uses the browser's.
    const b = createClient(project, "anon-key", { ...backendOptions(), realtime: { transport: WebSocket as never } });
    setBackendForTests(b);
    return b;
  };
  // Starts a Google sign-in the way the sign-in screen does; answers the code challenge sent.
  const startHere = async () => {
    let sent = "";
    await startGoogleSignIn((url) => (sent = url), "korvelle://app");
    return new URL(sent).searchParams.get("code_challenge")!;
  };
  const s256 = (verifier: string) => createHash("sha256").update(verifier).digest("base64url");
  const tokenAnswer = { access_token: "sb-at", refresh_token: "sb-rt", expires_in: 3600, expires_at: 1_900_000_500, token_type: "bearer", user: { id: "usr_google", email: "dana@korvelle.test", aud: "authenticated", app_metadata: {}, user_metadata: {}, created_at: "" } };
  // The back end's code exchange: a session for the verifier of `challenge` only.
  const exchange = (challenge: () => string) => (r: { body?: unknown }) =>
    s256((r.body as { code_verifier?: string } | undefined)?.code_verifier ?? "") === challenge() ? json(200, tokenAnswer) : json(400, { code: 400, error_code: "bad_code_verifier", msg: "code challenge does not match previously saved code verifier" });
  const run = async (href: string) => {
    const shown: string[] = [];
    const goHome = vi.fn();
    await finishGoogleSignIn({ status: (t) => shown.push(t), goHome }, href);
    return { shown, goHome };
  };
  const forged = `${callback}#access_token=at-other&expires_in=3600&refresh_token=rt-other&token_type=bearer`;

  it("without a back end says so", async () => {
    expect((await run(`${callback}?code=c1`)).shown).toEqual([CALLBACK_TEXTS.finishing, "Supabase is not configured."]);
  });

  it("exchanges the code with the verifier this window kept, saves the session with the account's profile and goes home", async () => {
    realBackend();
    const challenge = await startHere();
    const net = scriptFetch({ "POST /auth/v1/token": exchange(() => challenge), "GET /api/desktop/me": () => json(200, meAnswer()) });
    const { shown, goHome } = await run(`${callback}?code=c1`);
    expect(shown).toEqual([CALLBACK_TEXTS.finishing, "Signed in. Redirecting…"]);
    expect(goHome).toHaveBeenCalledOnce();
    expect(net.seen[0]).toMatchObject({ method: "POST", path: "/auth/v1/token?grant_type=pkce", body: { auth_code: "c1" } });
    expect(JSON.parse(localStorage.getItem(KEYS.session)!)).toMatchObject({ accessToken: "sb-at", refreshToken: "sb-rt", profileId: "prof_dana", userId: "usr_google" });
    expect(signInPending()).toBe(false);
  });

  it.each([
    { name: "tokens in the address, no sign-in started", started: false, signedIn: false, href: forged, text: CALLBACK_TEXTS.notStarted },
    { name: "tokens in the address while a sign-in was started", started: true, signedIn: false, href: forged, text: CALLBACK_TEXTS.notStarted },
    { name: "a code, no sign-in started", started: false, signedIn: false, href: `${callback}?code=c1`, text: CALLBACK_TEXTS.notStarted },
    { name: "a code while signed in", started: true, signedIn: true, href: `${callback}?code=c1`, text: CALLBACK_TEXTS.alreadySignedIn },
    { name: "tokens in the address while signed in", started: false, signedIn: true, href: forged, text: CALLBACK_TEXTS.alreadySignedIn },
    { name: "a cancelled choice", started: true, signedIn: false, href: `${callback}?error=access_denied&error_description=cancelled`, text: CALLBACK_TEXTS.failed },
  ])("refuses $name and changes nothing", async ({ started, signedIn, href, text }) => {
    realBackend();
    const challenge = started ? await startHere() : "";
    const mine = session();
    if (signedIn) localStorage.setItem(KEYS.session, JSON.stringify(mine));
    const net = scriptFetch({ "POST /auth/v1/token": exchange(() => challenge), "GET /auth/v1/user": () => json(200, tokenAnswer.user), "GET /api/desktop/me": () => json(200, meAnswer()) });
    const { shown, goHome } = await run(href);
    expect(shown).toEqual([CALLBACK_TEXTS.finishing, text]);
    expect(goHome).not.toHaveBeenCalled();
    expect(net.paths()).toEqual([]);
    expect(JSON.parse(localStorage.getItem(KEYS.session) ?? "null")).toEqual(signedIn ? mine : null);
    // The started sign-in is over: a second callback finds no verifier either.
    expect(signInPending()).toBe(false);
  });

  it("fails when the back end refuses the code for this window's verifier", async () => {
    realBackend();
    await startHere();
    scriptFetch({ "POST /auth/v1/token": exchange(() => "a-challenge-made-elsewhere") });
    const { shown, goHome } = await run(`${callback}?code=someone-elses`);
    expect(shown).toEqual([CALLBACK_TEXTS.finishing, "Google sign-in failed."]);
    expect(goHome).not.toHaveBeenCalled();
    expect(localStorage.getItem(KEYS.session)).toBeNull();
  });

  it.each([
    ["the service's message", () => json(403, { error: "This account has no desktop access." }), "This account has no desktop access."],
    ["the generic text for a failure without a message", () => Promise.reject(42), "Signed in, but this account cannot use the desktop app."],
  ])("on failure clears everything and shows %s", async (_n, answer, text) => {
    const b = realBackend();
    const signOut = vi.spyOn(b.auth, "signOut");
    const challenge = await startHere();
    scriptFetch({ "POST /auth/v1/token": exchange(() => challenge), "GET /api/desktop/me": answer as never, "POST /auth/v1/logout": () => new Response(null, { status: 204 }) });
    const { shown, goHome } = await run(`${callback}?code=c1`);
    expect(shown.at(-1)).toBe(text);
    expect(goHome).not.toHaveBeenCalled();
    expect(signOut).toHaveBeenCalledOnce();
    expect(localStorage.getItem(KEYS.session)).toBeNull();
  });
});

describe("one owner of the tokens", () => {
  const signedIn = async (stored = session()) => {
    const native = nativeSessionFile(stored);
    const bridge = installFakeBridge(native.answers);
    shell = createAppShell();
    return { native, bridge };
  };

  it("takes over a pair the back end client refreshed by itself: saved, handed to the worker, used next", async () => {
    const backend = fakeBackend();
    const { native } = await signedIn();
    let valid = "Bearer at-1";
    const net = scriptFetch({ "GET /api/desktop/me": (r) => (r.headers.Authorization === valid ? json(200, meAnswer()) : json(401, {})) });
    await shell!.start();
    await vi.waitFor(() => expect(backend.backend.auth.onAuthStateChange).toHaveBeenCalled());
    // Its realtime socket came back with an expired session and it refreshed on its own.
    valid = "Bearer sb-at-2";
    backend.emitAuth("TOKEN_REFRESHED", { ...backendSessionOf({ access_token: "sb-at-2", refresh_token: "sb-rt-2" }) });
    await vi.waitFor(() => expect(native.file.upload).toMatchObject({ accessToken: "sb-at-2", refreshToken: "sb-rt-2" }));
    expect(native.file.session).toMatchObject({ accessToken: "sb-at-2", refreshToken: "sb-rt-2", email: "dana@korvelle.test", profileId: "prof_dana" });
    expect(shell!.getState().session).toMatchObject({ accessToken: "sb-at-2", refreshToken: "sb-rt-2" });
    // A call made with the tokens it had before goes on with the new pair, without refreshing.
    const { session: used } = await accountWithRefresh(session());
    expect(used.accessToken).toBe("sb-at-2");
    expect(net.paths()).not.toContain("POST /api/desktop/auth/refresh");
  });

  it("follows the back end client's own refreshes from when something makes the client, after start-up", async () => {
    const { native } = await signedIn();
    scriptFetch({ "GET /api/desktop/me": () => json(200, meAnswer()) });
    await shell!.start();
    // Start-up made no client; the live channels make it later.
    const backend = fakeBackend();
    await vi.waitFor(() => expect(backend.backend.auth.onAuthStateChange).toHaveBeenCalledOnce());
    backend.emitAuth("TOKEN_REFRESHED", { ...backendSessionOf({ access_token: "sb-at-3", refresh_token: "sb-rt-3" }) });
    await vi.waitFor(() => expect(native.file.session).toMatchObject({ accessToken: "sb-at-3", refreshToken: "sb-rt-3" }));
  });

  it("sign-out while a refresh is under way: its answer is dropped, the back end is told, only this sign-in ends", async () => {
    const backend = fakeBackend();
    const { native, bridge } = await signedIn();
    let answer: ((r: Response) => void) | undefined;
    scriptFetch({
      "GET /api/desktop/me": [() => json(200, meAnswer()), () => json(401, { error: "Access token expired." })],
      "POST /api/desktop/auth/refresh": () => new Promise<Response>((r) => (answer = r)),
    });
    await shell!.start();
    const reload = accountWithRefresh(shell!.getState().session!).catch((e) => e);
    await vi.waitFor(() => expect(answer).toBeDefined());
    await shell!.signOut();
    const after = bridge.calls.length;
    answer!(json(200, { accessToken: "at-2", refreshToken: "rt-2", expiresAt: 1 }));
    expect(await reload).toBeInstanceOf(SignedOutError);
    await new Promise((r) => setTimeout(r, 10));
    expect(bridge.commands().slice(after)).toEqual([]);
    expect([native.file.session, native.file.upload]).toEqual([null, null]);
    expect(backend.revoke).toHaveBeenCalledWith("at-1", "local");
    expect(backend.signOut).toHaveBeenCalledWith({ scope: "local" });
    expect(shell!.getState().phase).toBe("signed-out");
  });

  it("sign-out with an expired access token refreshes once to tell the back end", async () => {
    const backend = fakeBackend();
    const expired = jwt(Math.floor(Date.now() / 1000) - 60);
    const { native } = await signedIn(session({ accessToken: expired }));
    const net = scriptFetch({
      "GET /api/desktop/me": () => Promise.reject(new TypeError("Failed to fetch")),
      "POST /api/desktop/auth/refresh": () => json(200, { accessToken: "at-last", refreshToken: "rt-last", expiresAt: 1 }),
    });
    await shell!.start();
    await shell!.signOut();
    expect(backend.revoke).toHaveBeenCalledWith("at-last", "local");
    expect(net.paths().filter((p) => p.includes("refresh"))).toHaveLength(1);
    expect(native.file.session).toBeNull();
  });
});

