import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { loadSession } from "../src/bridge/session_store";
import {
  account,
  accountWithRefresh,
  checkForUpdate,
  desktopHeaders,
  openUpdate,
  recordingPresetWithRefresh,
  sessionEnd,
  sessionStart,
  signIn,
  TIMEOUT_TEXT,
  toDesktopMe,
} from "../src/service/client";
import { beginSession, endSession, SignedOutError } from "../src/service/tokens";
import { ServiceError } from "../src/service/types";
import { installFakeBridge, json, meAnswer, nativeSessionFile, resetEdges, scriptFetch, session } from "./fakes";

beforeEach(resetEdges);
afterEach(() => vi.useRealTimers());

const tokens = (n: number) => ({ accessToken: `at-${n}`, refreshToken: `rt-${n}`, expiresAt: 1_900_000_000 + n });

describe("account view", () => {
  it("fills defaults for null quality, preset and schedule", () => {
    const me = toDesktopMe(meAnswer({ recording: { allowed: false, quality: null, preset: null }, schedule: null, drive: null }));
    expect(me.recordingQuality).toBe("balanced");
    expect(me.recordingPreset).toEqual({ width: 1280, height: 720, fps: 5, crf: 28, label: "Recommended" });
    expect(me.schedule).toEqual({ useAgencyTimezone: true, timezone: "UTC", timezoneLabel: "UTC" });
    expect(me.driveConnected).toBe(false);
  });

  it("takes the e-mail from the profile when the user's is empty", () => {
    expect(toDesktopMe(meAnswer({ user: { id: "u", email: "" }, profile: { id: "p", email: "profile@korvelle.test" } })).email).toBe("profile@korvelle.test");
  });

  it("sends the desktop headers and patches the stored profile id", async () => {
    localStorage.setItem("korvelle.desktop.session", JSON.stringify(session({ profileId: null })));
    const net = scriptFetch({ "GET /api/desktop/me": () => json(200, meAnswer()) });
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2026, 2, 4, 9, 5));
    const me = await account("at-1");
    expect(me.profileId).toBe("prof_dana");
    expect(net.seen[0].headers).toMatchObject({
      Authorization: "Bearer at-1",
      "X-Client-Local-Date": "2026-03-04",
      "X-Client-Local-Minutes": String(9 * 60 + 5),
      "X-Client-Timezone-Offset": String(new Date().getTimezoneOffset()),
    });
    expect((await loadSession())!.profileId).toBe("prof_dana");
  });

  it("counts the zone offset as UTC minus local time", () => {
    const d = new Date(2026, 0, 1, 0, 7);
    expect(desktopHeaders("t", d)["X-Client-Local-Minutes"]).toBe("7");
    expect(desktopHeaders("t", d)["X-Client-Timezone-Offset"]).toBe(String(d.getTimezoneOffset()));
  });
});

describe("failures", () => {
  it.each([
    [502, "<html>Bad gateway</html>", "Request failed (502)"],
    [500, JSON.stringify({ error: "" }), "Request failed (500)"],
    [403, JSON.stringify({ error: "Recording is not allowed right now." }), "Recording is not allowed right now."],
    [401, JSON.stringify({ error: "Invalid email or password." }), "Invalid email or password."],
  ])("status %i with body %s fails with %j", async (status, body, message) => {
    scriptFetch({ "POST /api/desktop/auth/login": () => new Response(body, { status }) });
    const e = await signIn("dana@korvelle.test", "x").catch((err) => err);
    expect(e).toBeInstanceOf(ServiceError);
    expect([e.message, e.status]).toEqual([message, status]);
  });

  it("passes a transport failure on as it comes", async () => {
    const e = await account("at-1").catch((err) => err);
    expect(e).toBeInstanceOf(TypeError);
    expect(e).not.toBeInstanceOf(ServiceError);
  });

  it("gives up on the account after 25 s with status 408; sign-in waits as long as it takes", async () => {
    vi.useFakeTimers();
    const net = scriptFetch({ "GET /api/desktop/me": () => "hang", "POST /api/desktop/auth/login": () => "hang" });
    const me = account("at-1").catch((e) => e);
    const login = signIn("dana@korvelle.test", "pw").then(() => "answered", (e) => e);
    let settled = false;
    void me.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(24_999);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const e = await me;
    expect([e.constructor, e.message, e.status]).toEqual([ServiceError, TIMEOUT_TEXT, 408]);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(await Promise.race([login, Promise.resolve("still waiting")])).toBe("still waiting");
    expect(net.paths()).toEqual(["GET /api/desktop/me", "POST /api/desktop/auth/login"]);
  });
});

describe("sign-in and refresh", () => {
  it("signs in, saves the session inside the shell and hands the tokens over", async () => {
    const native = nativeSessionFile();
    const bridge = installFakeBridge(native.answers);
    const net = scriptFetch({
      "POST /api/desktop/auth/login": () =>
        json(200, { ...tokens(1), user: { id: "usr_dana", email: "" }, profile: { id: "prof_dana", email: "dana@korvelle.test", firstName: "Dana", lastName: "Reyes" } }),
    });
    const s = await signIn("dana@korvelle.test", "korvelle-dev-1");
    expect(s).toEqual(session({ expiresAt: 1_900_000_001 }));
    expect(net.seen[0]).toMatchObject({ headers: { "Content-Type": "application/json" }, body: { email: "dana@korvelle.test", password: "korvelle-dev-1" } });
    expect(net.seen[0].headers.Authorization).toBeUndefined();
    expect(bridge.commands()).toEqual(["store_desktop_session", "set_upload_session"]);
    expect(native.file.upload).toMatchObject({ accessToken: "at-1", refreshToken: "rt-1" });
  });

  it("signed out, a 401 neither refreshes nor stores anything", async () => {
    beginSession(session());
    endSession();
    const net = scriptFetch({ "GET /api/desktop/me": () => json(401, {}), "POST /api/desktop/auth/refresh": () => json(200, tokens(2)) });
    await expect(accountWithRefresh(session())).rejects.toBeInstanceOf(SignedOutError);
    expect(net.paths()).toEqual(["GET /api/desktop/me"]);
    expect(await loadSession()).toBeNull();
  });

  it("a 401 refreshes exactly once and repeats once with the new token", async () => {
    localStorage.setItem("korvelle.desktop.session", JSON.stringify(session()));
    beginSession(session());
    const net = scriptFetch({
      "GET /api/desktop/me": (r) => (r.headers.Authorization === "Bearer at-2" ? json(200, meAnswer()) : json(401, { error: "Access token expired." })),
      "POST /api/desktop/auth/refresh": () => json(200, tokens(2)),
    });
    const { value, session: used } = await accountWithRefresh(session());
    expect(value.profileId).toBe("prof_dana");
    expect(used).toMatchObject({ accessToken: "at-2", refreshToken: "rt-2", email: "dana@korvelle.test", profileId: "prof_dana" });
    expect(net.paths()).toEqual(["GET /api/desktop/me", "POST /api/desktop/auth/refresh", "GET /api/desktop/me"]);
    expect(net.seen[1].body).toEqual({ refreshToken: "rt-1" });
    expect((await loadSession())!.accessToken).toBe("at-2");
  });

  it("a 401 on the repeat, or a failed refresh, is passed on", async () => {
    vi.useFakeTimers();
    beginSession(session());
    let net = scriptFetch({ "GET /api/desktop/me": () => json(401, { error: "Invalid access token." }), "POST /api/desktop/auth/refresh": () => json(200, tokens(2)) });
    await expect(accountWithRefresh(session())).rejects.toMatchObject({ status: 401, message: "Invalid access token." });
    expect(net.paths()).toEqual(["GET /api/desktop/me", "POST /api/desktop/auth/refresh", "GET /api/desktop/me"]);
    net = scriptFetch({ "GET /api/desktop/recording-preset": () => json(401, {}), "POST /api/desktop/auth/refresh": () => json(401, { error: "Refresh token already used." }) });
    localStorage.clear(); // no newer pair stored either
    beginSession(session());
    const refused = recordingPresetWithRefresh(session()).catch((e) => e);
    await vi.advanceTimersByTimeAsync(0);
    expect(await refused).toMatchObject({ status: 401, message: "Refresh token already used." });
    expect(net.paths()).toEqual(["GET /api/desktop/recording-preset", "POST /api/desktop/auth/refresh"]);
  });

  it("reads the recording preset with a boolean idle flag", async () => {
    scriptFetch({ "GET /api/desktop/recording-preset": () => json(200, { quality: "balanced", preset: { width: 1280 }, allowIdleRecording: 1, version: "3" }) });
    const { value } = await recordingPresetWithRefresh(session());
    expect(value).toEqual({ quality: "balanced", preset: { width: 1280 }, allowIdleRecording: true, version: "3" });
  });
});

describe("recording sessions", () => {
  const body = { shiftId: "shift_daily_anytime", startedAt: "2026-03-04T09:05:00" };
  const started = json(200, { recording: { id: "rec_1", shiftId: null }, maxRecordSeconds: 3600, quota: { remainingSeconds: 100 } });

  it("retries a 409 about an open session at 200, 600, 1000, 1400, 1800 and 2200 ms", async () => {
    vi.useFakeTimers();
    const times: number[] = [];
    const t0 = Date.now();
    const conflict = () => {
      times.push(Date.now() - t0);
      return json(409, { error: "A recording SESSION is still open for this account." });
    };
    scriptFetch({ "POST /api/desktop/recordings/session-start": [conflict, conflict, conflict, conflict, conflict, conflict, conflict] });
    const result = sessionStart(session(), body).catch((e) => e);
    await vi.advanceTimersByTimeAsync(10_000);
    const e = await result;
    expect([e.status, e.message]).toEqual([409, "A recording SESSION is still open for this account."]);
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    expect(gaps).toEqual([200, 600, 1000, 1400, 1800, 2200]);
  });

  it("answers the first try that succeeds, with the request's shift when the service gives none", async () => {
    vi.useFakeTimers();
    const conflict = () => json(409, { error: "session still open" });
    const net = scriptFetch({ "POST /api/desktop/recordings/session-start": [conflict, conflict, () => started] });
    const result = sessionStart(session(), body);
    await vi.advanceTimersByTimeAsync(1000);
    expect((await result).value).toEqual({ recordingId: "rec_1", shiftId: "shift_daily_anytime", maxRecordSeconds: 3600, quota: { remainingSeconds: 100 } });
    expect(net.seen.map((s) => s.headers.Authorization)).toEqual(["Bearer at-1", "Bearer at-1", "Bearer at-1"]);
    expect(net.seen[0].body).toEqual(body);
  });

  it("ends the retries on a different failure, and fails at once on a 409 about something else", async () => {
    vi.useFakeTimers();
    let net = scriptFetch({ "POST /api/desktop/recordings/session-start": [() => json(409, { error: "open session" }), () => json(500, { error: "boom" })] });
    const r = sessionStart(session(), body).catch((e) => e);
    await vi.advanceTimersByTimeAsync(300);
    expect((await r).message).toBe("boom");
    net = scriptFetch({ "POST /api/desktop/recordings/session-start": () => json(409, { error: "Drive is not connected." }) });
    await expect(sessionStart(session(), body)).rejects.toMatchObject({ status: 409, message: "Drive is not connected." });
    expect(net.seen).toHaveLength(1);
  });

  it("ends a session as a cancel unless told to release", async () => {
    const net = scriptFetch({ "POST /api/desktop/recordings/session-end": () => json(200, { ok: true }) });
    await sessionEnd(session(), "rec_1");
    await sessionEnd(session(), "rec_1", "release");
    expect(net.seen.map((s) => s.body)).toEqual([{ recordingId: "rec_1", mode: "cancel" }, { recordingId: "rec_1", mode: "release" }]);
  });
});

describe("update check", () => {
  const answer = (version: string, extra: Record<string, unknown> = {}) => ({ version, downloadUrl: "https://korvelle.app/dl", forceUpdate: false, releaseNotes: "", ...extra });

  it.each([
    ["the same version with spaces", answer(" 0.2.22 "), null],
    ["a newer version", answer("0.3.0"), { forced: false }],
    ["an older version", answer("0.2.1"), { forced: false }],
    ["a forced update", answer("0.3.0", { forceUpdate: true }), { forced: true }],
    ["no download address", answer("0.3.0", { downloadUrl: "" }), null],
    ["a plain http download address", answer("0.3.0", { downloadUrl: "http://korvelle.app/dl" }), null],
    ["a mailto download address", answer("0.3.0", { downloadUrl: "mailto:updates@korvelle.app" }), null],
    ["a forced update with a javascript address", answer("0.3.0", { downloadUrl: "javascript:alert(1)", forceUpdate: true }), null],
    ["an https address in capitals", answer("0.3.0", { downloadUrl: "HTTPS://korvelle.app/dl" }), { forced: false }],
  ])("%s", async (_name, body, offer) => {
    const net = scriptFetch({ "GET /api/desktop/update": () => json(200, body) });
    const result = await checkForUpdate();
    expect(result === null ? null : { forced: result.forced }).toEqual(offer);
    expect(net.seen[0].path).toMatch(/^\/api\/desktop\/update\?platform=(mac|windows)$/);
  });

  it("opens only https download addresses in the browser", async () => {
    const bridge = installFakeBridge({ "plugin:opener|open_url": () => null });
    for (const address of ["http://korvelle.app/dl", "mailto:updates@korvelle.app", "file:///etc/passwd", "not an address", "https://korvelle.app/dl/korvelle.dmg"]) {
      await openUpdate(address);
    }
    expect(bridge.calls).toEqual([{ command: "plugin:opener|open_url", args: { url: "https://korvelle.app/dl/korvelle.dmg" } }]);
  });

  it("offers nothing when the check fails", async () => {
    scriptFetch({ "GET /api/desktop/update": () => json(500, {}) });
    expect(await checkForUpdate()).toBeNull();
  });
});
