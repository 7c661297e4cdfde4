import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { KEYS } from "../src/bridge/storage";
import { createRecordingController, localTimeText, NOTES, type RecordingController } from "../src/main/recording_controller";
import { permissionText } from "../src/main/texts";
import { unendedOf } from "../src/main/unended_sessions";
import { toDesktopMe } from "../src/service/client";
import { beginSession } from "../src/service/tokens";
import type { DesktopMe } from "../src/service/types";
import { installFakeBridge, json, meAnswer, nativeSessionFile, resetEdges, scriptFetch, session, type Exchange } from "./fakes";

const am = { id: "am", startTime: "09:00", endTime: "13:00", hours: 4, isAnytime: false };
const any = { id: "any", isAnytime: true, hours: 8 };
const viewWith = (shift: Record<string, unknown>, o: Record<string, unknown> = {}) =>
  toDesktopMe(meAnswer({ shift: { hasShiftToday: true, canRecordNow: true, blockedReason: null, message: "m", today: "2026-06-03", shifts: [am], activeShift: am, ...shift }, ...o }));

const started = (o: Record<string, unknown> = {}) => json(200, { recording: { id: "rec_1", shiftId: "am", status: "open" }, maxRecordSeconds: 3600, quota: { remainingSeconds: 3600, allowsOvertime: false }, ...o });
const presetAnswer = () => json(200, { quality: "high", preset: { width: 1920, height: 1080, fps: 10, crf: 23, label: "Sharp" }, allowIdleRecording: true, version: "7" });

interface Native {
  active: boolean;
  stopAnswer: unknown;
  stopDelayMs: number;
  startError?: string;
}

let controller: RecordingController | undefined;
let me: DesktopMe;
let native: Native;
let bridge: ReturnType<typeof installFakeBridge>;
let settings: ReturnType<typeof nativeSessionFile>;
const ends = (seen: Exchange[]) => seen.filter((s) => s.path.endsWith("/session-end")).map((s) => s.body as { recordingId: string; mode: string });
const pending = vi.fn();

beforeEach(() => {
  resetEdges();
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 5, 3, 10, 0, 0));
  me = viewWith({});
  native = { active: false, stopAnswer: { segmentsAutoQueued: true, segmentsQueued: 1 }, stopDelayMs: 0 };
  pending.mockReset();
  settings = nativeSessionFile(null);
  bridge = installFakeBridge(bridgeAnswers());
});
const bridgeAnswers = () => ({
  refresh_desktop_session: settings.answers.refresh_desktop_session,
  is_native_recording_active: () => native.active,
  start_native_recording: () => {
    if (native.startError) throw native.startError;
    native.active = true;
    return null;
  },
  stop_native_recording: () => {
    if (native.stopDelayMs === 0) {
      native.active = false;
      return native.stopAnswer;
    }
    return new Promise((r) =>
      setTimeout(() => {
        native.active = false;
        r(native.stopAnswer);
      }, native.stopDelayMs),
    );
  },
  enqueue_upload_job: (a: Record<string, unknown>) => ({ id: "job", ...a }),
});
afterEach(() => {
  controller?.dispose();
  controller = undefined;
  vi.useRealTimers();
});

function open(o: { forced?: { version: string | null }; platform?: "windows" | "mac" | "linux" } = {}) {
  const updateSession = vi.fn();
  beginSession(session());
  controller = createRecordingController({
    session: () => session(),
    updateSession,
    account: { me: () => me, reload: async () => me },
    forcedUpdate: () => o.forced ?? null,
    appVersion: () => "0.2.22",
    reloadPending: pending,
    platform: () => o.platform ?? "mac",
  });
  return controller;
}

function service(o: { start?: () => Response | Promise<Response>; preset?: () => Response | Promise<Response> } = {}) {
  return scriptFetch({
    "POST /api/desktop/recordings/session-start": o.start ?? (() => started()),
    "POST /api/desktop/recordings/session-end": () => json(200, { ok: true }),
    "GET /api/desktop/recording-preset": o.preset ?? presetAnswer,
    "POST /api/desktop/auth/refresh": () => json(401, { error: "Refresh token already used." }),
  });
}

const settle = () => vi.advanceTimersByTimeAsync(0);

describe("start and stop", () => {
  it("opens the service session, starts the recorder, keeps the keys; Stop releases the session", async () => {
    const net = service();
    const c = open();
    await c.press();
    expect(net.seen[0].body).toEqual({ shiftId: "am", startedAt: "2026-06-03T10:00:00" });
    const start = bridge.calls.find((x) => x.command === "start_native_recording")!;
    expect(start.args).toEqual({
      shiftId: "am",
      serverRecordingId: "rec_1",
      startedAtMs: Date.now(),
      preset: { width: 1920, height: 1080, fps: 10, crf: 23 },
      allowIdleRecording: true,
    });
    expect(c.getState()).toMatchObject({ phase: "recording", recordingStart: Date.now(), limit: 3600, note: NOTES.started });
    expect(sessionStorage.getItem(KEYS.recordingSessionId)).toBe("rec_1");
    expect(sessionStorage.getItem(KEYS.recordingOwner)).toBe("usr_dana");
    expect(sessionStorage.getItem(KEYS.recordingMaxSeconds)).toBe("3600");
    expect(sessionStorage.getItem(KEYS.recordingStartedAt)).toBe(String(Date.now()));
    expect(JSON.parse(sessionStorage.getItem(KEYS.recordingPreset)!)).toMatchObject({ profileId: "prof_dana", quality: "high", allowIdleRecording: true, version: "7" });

    await c.press();
    expect(c.getState()).toMatchObject({ phase: "idle", note: NOTES.saved, recordingStart: null });
    expect(ends(net.seen)).toEqual([{ recordingId: "rec_1", mode: "release" }]);
    expect(sessionStorage.getItem(KEYS.recordingSessionId)).toBeNull();
    expect(pending).toHaveBeenCalled();
  });

  // The screen's status region reads the note: every step the user should hear of is a
  // note of its own, and the region never goes quiet between them.
  it("says each step in turn: starting, started, saved; a refused start says why", async () => {
    service();
    const c = open();
    const heard: string[] = [];
    c.subscribe(() => heard.at(-1) !== c.getState().note && heard.push(c.getState().note));
    await c.press();
    await vi.advanceTimersByTimeAsync(3_000);
    await c.press();
    native.startError = "ffmpeg exited (code 1)";
    await c.press();
    expect(heard).toEqual(["", NOTES.starting, "Recording started", NOTES.saved, "", NOTES.starting, "ffmpeg exited (code 1)"]);
  });

  it("a recording taken over after a reload starts silently", async () => {
    service();
    native.active = true;
    const c = open();
    await c.attach();
    expect(c.getState()).toMatchObject({ phase: "recording", note: "" });
  });

  it("two quick presses start one recording", async () => {
    const net = service({ start: () => new Promise((r) => setTimeout(() => r(started()), 500)) });
    const c = open();
    const first = c.press();
    await settle();
    await c.press();
    await vi.advanceTimersByTimeAsync(600);
    await first;
    expect(net.paths().filter((p) => p.endsWith("session-start"))).toHaveLength(1);
    expect(bridge.commands().filter((x) => x === "start_native_recording")).toHaveLength(1);
    expect(c.getState().phase).toBe("recording");
  });

  it.each([
    { name: "a stop that ends within 8 s is waited for", stopDelayMs: 3000, phase: "recording", note: NOTES.started },
    { name: "a stop that takes longer gives up", stopDelayMs: 9000, phase: "finishing", note: NOTES.stillFinishing },
  ])("$name", async ({ stopDelayMs, phase, note }) => {
    service();
    const c = open();
    await c.press();
    native.stopDelayMs = stopDelayMs;
    const stopping = c.press();
    await settle();
    expect(c.getState().phase).toBe("finishing");
    const again = c.press();
    await settle();
    expect(c.getState().note).toBe(NOTES.finishingPrevious);
    await vi.advanceTimersByTimeAsync(8100);
    await again;
    expect(c.getState()).toMatchObject({ phase, note });
    await vi.advanceTimersByTimeAsync(2000);
    await stopping;
  });

  it.each([
    { name: "forced update", forced: { version: "0.3.0" }, view: () => viewWith({}), note: "Update required: install v0.3.0 (you are on v0.2.22) before recording." },
    { name: "forced update without a version", forced: { version: null }, view: () => viewWith({}), note: "Update required: install vlatest (you are on v0.2.22) before recording." },
    { name: "not allowed, with message", view: () => viewWith({}, { recording: { allowed: false, message: "Connect Drive." } }), note: "Connect Drive." },
    { name: "not allowed, no message", view: () => viewWith({}, { recording: { allowed: false } }), note: NOTES.unavailable },
    { name: "no active shift", view: () => viewWith({ activeShift: null }), note: NOTES.noShift },
  ])("refused before the service: $name", async ({ forced, view, note }) => {
    const net = service();
    me = view();
    const c = open({ forced });
    await c.press();
    expect(c.getState()).toMatchObject({ phase: "idle", note });
    expect(net.paths().filter((p) => p.endsWith("session-start"))).toHaveLength(0);
  });

  it("a stored id of an earlier start is cancelled before a new one (the key stays until overwritten)", async () => {
    const net = service();
    sessionStorage.setItem(KEYS.recordingSessionId, "rec_old");
    await open().press();
    expect(ends(net.seen)[0]).toEqual({ recordingId: "rec_old", mode: "cancel" });
    expect(sessionStorage.getItem(KEYS.recordingSessionId)).toBe("rec_1");
  });
});

describe("refused by the service's answer", () => {
  it("maxRecordSeconds 0 without a flexible shift cancels; the recorder never starts", async () => {
    const net = service({ start: () => started({ maxRecordSeconds: 0 }) });
    const c = open();
    await c.press();
    expect(c.getState()).toMatchObject({ phase: "idle", note: NOTES.limitReachedAtStart });
    expect(ends(net.seen)).toEqual([{ recordingId: "rec_1", mode: "cancel" }]);
    expect(bridge.commands()).not.toContain("start_native_recording");
    expect(sessionStorage.getItem(KEYS.recordingSessionId)).toBeNull();
  });

  it("a flexible shift records past a missing limit, with the quota as its limit", async () => {
    service({ start: () => started({ maxRecordSeconds: null, quota: { remainingSeconds: 5, allowsOvertime: true } }) });
    me = viewWith({ activeShift: any, shifts: [any] });
    const c = open();
    await c.press();
    expect(c.getState()).toMatchObject({ phase: "recording", limit: 5 });
    expect(sessionStorage.getItem(KEYS.recordingMaxSeconds)).toBeNull();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(c.getState().phase).toBe("recording"); // never stops for the limit
  });

  it("an answer without any shift id is cancelled", async () => {
    me = viewWith({ activeShift: null, hasShiftToday: false, shifts: [], unscheduledAllowed: true });
    const net = service({ start: () => started({ recording: { id: "rec_1", shiftId: null } }) });
    const c = open();
    await c.press();
    expect(net.seen[0].body).toMatchObject({ shiftId: null });
    expect(c.getState()).toMatchObject({ phase: "idle", note: NOTES.noShift });
    expect(ends(net.seen)).toEqual([{ recordingId: "rec_1", mode: "cancel" }]);
  });
});

describe("the recording preset", () => {
  const cachedPreset = (profileId: string) =>
    sessionStorage.setItem(KEYS.recordingPreset, JSON.stringify({ profileId, quality: "low", preset: { width: 640, height: 360, fps: 2, crf: 30 }, allowIdleRecording: true, version: "3" }));
  it.each([
    { name: "network error: the stored preset of this profile", cache: "prof_dana", preset: { width: 640, height: 360, fps: 2, crf: 30 }, idle: true },
    { name: "network error, another profile's preset: the account view's", cache: "prof_other", preset: { width: 1920, height: 1080, fps: 10, crf: 26 }, idle: false },
  ])("$name", async ({ cache, preset, idle }) => {
    service({ preset: () => Promise.reject(new TypeError("Failed to fetch")) });
    cachedPreset(cache);
    await open().press();
    expect(bridge.calls.find((x) => x.command === "start_native_recording")!.args).toMatchObject({ preset, allowIdleRecording: idle });
  });

  it("a 401 that survives the refresh fails the start and cancels the session", async () => {
    const net = service({ preset: () => json(401, { error: "Invalid access token." }) });
    cachedPreset("prof_dana");
    const c = open();
    const pressed = c.press();
    await vi.advanceTimersByTimeAsync(0);
    await pressed;
    expect(c.getState()).toMatchObject({ phase: "idle", note: "Session expired. Sign in again." });
    expect(ends(net.seen)).toEqual([{ recordingId: "rec_1", mode: "cancel" }]);
    expect(bridge.commands()).not.toContain("start_native_recording");
  });
});

describe("start failures", () => {
  it.each([
    { name: "permission text", error: "Screen Recording permission is required.", permissionOk: false, platform: "mac" as const },
    { name: "other failure", error: "ffmpeg exited (code 1)", permissionOk: true, platform: "mac" as const },
    {
      name: "a Wayland desktop without a portal",
      error: "Screen recording on this Wayland desktop needs the desktop portal, and none answers.",
      permissionOk: false,
      platform: "linux" as const,
    },
    {
      // The user said no in the desktop's dialog: the next press asks again.
      name: "a cancelled screen choice",
      error: "Recording did not start: sharing the screen was cancelled. Press Start again and choose the screen to share.",
      permissionOk: true,
      platform: "linux" as const,
    },
  ])("$name", async ({ error, permissionOk, platform }) => {
    const net = service();
    native.startError = error;
    const c = open({ platform });
    await c.press();
    expect(c.getState()).toMatchObject({ phase: "idle", note: error, permissionOk });
    if (!permissionOk) expect(c.getState().permissionText).toBe(permissionText(platform));
    expect(ends(net.seen)).toEqual([{ recordingId: "rec_1", mode: "cancel" }]);
    expect(sessionStorage.getItem(KEYS.recordingSessionId)).toBeNull();
  });

  it("a failed start whose recorder runs all the same counts as started", async () => {
    const net = service();
    const c = open();
    (globalThis as { __KORVELLE__?: { invoke: unknown } }).__KORVELLE__!.invoke = async (cmd: string) => {
      if (cmd === "start_native_recording") {
        native.active = true; // the recorder came up, the answer was lost
        throw "Connection to the native side lost";
      }
      return cmd === "is_native_recording_active" ? native.active : null;
    };
    await c.press();
    expect(c.getState()).toMatchObject({ phase: "recording", note: NOTES.started });
    expect(ends(net.seen)).toEqual([]);
  });
});

describe("automatic stops", () => {
  it("the limit stops the recording with its note", async () => {
    service({ start: () => started({ maxRecordSeconds: 3 }) });
    const c = open();
    await c.press();
    await vi.advanceTimersByTimeAsync(2000);
    expect(c.getState().phase).toBe("recording");
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(c.getState()).toMatchObject({ phase: "idle", note: NOTES.saved });
    expect(bridge.commands()).toContain("stop_native_recording");
  });

  it("rests while the page is not seen: no redraw, the limit still stops; seen again it draws the time at once", async () => {
    service({ start: () => started({ maxRecordSeconds: 5 }) });
    const c = open();
    const ticks: number[] = [];
    c.onTick((now) => ticks.push(now));
    await c.press();
    await vi.advanceTimersByTimeAsync(1000);
    expect(ticks).toEqual([Date.now()]);

    c.setVisible(false);
    await vi.advanceTimersByTimeAsync(2000);
    expect(ticks).toHaveLength(1);
    c.setVisible(true);
    expect(ticks).toEqual([Date.now() - 2000, Date.now()]);

    c.setVisible(false);
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(c.getState()).toMatchObject({ phase: "idle", note: NOTES.saved });
    expect(bridge.commands()).toContain("stop_native_recording");
    expect(ticks).toHaveLength(2);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("a flexible recording past its limit stops once the account view makes it strict", async () => {
    me = viewWith({ activeShift: any, shifts: [any] });
    service({ start: () => started({ maxRecordSeconds: 2, quota: { remainingSeconds: 2 } }) });
    const c = open();
    await c.press();
    await vi.advanceTimersByTimeAsync(5000);
    expect(c.getState().phase).toBe("recording");
    me = viewWith({});
    c.accountChanged();
    await vi.advanceTimersByTimeAsync(0);
    await settle();
    expect(c.getState()).toMatchObject({ phase: "idle", note: NOTES.saved });
  });

  it.each([
    { name: "shift ended", view: () => viewWith({ canRecordNow: false, activeShift: null }, { quota: { remainingSeconds: 10 } }), stops: true },
    { name: "overtime allowed", view: () => viewWith({ canRecordNow: false, activeShift: null }, { quota: { allowsOvertime: true } }), stops: false },
    { name: "still in the shift", view: () => viewWith({}), stops: false },
  ])("account change: $name", async ({ view, stops }) => {
    service();
    const c = open();
    await c.press();
    me = view();
    const notes: string[] = [];
    c.subscribe(() => notes.push(c.getState().note));
    c.accountChanged();
    await settle();
    expect(c.getState().phase).toBe(stops ? "idle" : "recording");
    if (stops) expect(notes).toContain(NOTES.shiftEnded);
  });

  it("the native side stopping by itself saves what was captured", async () => {
    service();
    const c = open();
    await c.press();
    const notes: string[] = [];
    c.subscribe(() => notes.push(c.getState().note));
    await c.nativeStopped();
    expect(notes[0]).toBe(NOTES.stoppedUnexpectedly);
    expect(c.getState()).toMatchObject({ phase: "idle", note: NOTES.saved });
  });

  it.each([
    { reason: "disk_full", note: "The disk is full: recording stopped and what was captured is saved. Free some space to record again." },
    { reason: "disk_low", note: "The disk is almost full: recording stopped and saved. Free some space to record again." },
    { reason: "something else", note: NOTES.saved },
  ])("the native side stopping by itself for $reason ends with its note", async ({ reason, note }) => {
    service();
    const c = open();
    await c.press();
    await c.nativeStopped({ reason });
    expect(c.getState()).toMatchObject({ phase: "idle", note });
  });

  it.each([
    { reason: "screen_locked", n: 2, mode: "release", note: "Recording stopped — screen was locked (idle). Saved and queued for upload." },
    { reason: "display_off", n: 0, mode: "cancel", note: "Recording stopped — display turned off (idle). Nothing was captured." },
    { reason: undefined, n: undefined, mode: "cancel", note: "Recording stopped — display turned off (idle). Nothing was captured." },
  ])("idle stop $reason with $n segments", async ({ reason, n, mode, note }) => {
    const net = service();
    const c = open();
    await c.press();
    await c.idleStopped({ reason, segmentsQueued: n });
    expect(c.getState()).toMatchObject({ phase: "idle", note });
    expect(ends(net.seen)).toEqual([{ recordingId: "rec_1", mode }]);
    expect(pending).toHaveBeenCalled();
    expect(sessionStorage.getItem(KEYS.recordingSessionId)).toBeNull();
  });
});

describe("stop results", () => {
  it.each([
    { name: "auto-queued, none", answer: { segmentsAutoQueued: true, segmentsQueued: 0 }, mode: "cancel", note: NOTES.nothingSaved, enqueued: false },
    { name: "no path", answer: { fileSizeBytes: 10 }, mode: "cancel", note: NOTES.empty, enqueued: false },
    { name: "a file for the page to queue", answer: { path: "/tmp/r.mp4", fileSizeBytes: 2048 }, mode: "release", note: NOTES.queued, enqueued: true },
  ])("$name", async ({ answer, mode, note, enqueued }) => {
    const net = service();
    const c = open();
    await c.press();
    native.stopAnswer = answer;
    await vi.advanceTimersByTimeAsync(61_400);
    await c.press();
    expect(c.getState()).toMatchObject({ phase: "idle", note });
    expect(ends(net.seen)).toEqual([{ recordingId: "rec_1", mode }]);
    const queued = bridge.calls.find((x) => x.command === "enqueue_upload_job");
    expect(queued?.args ?? null).toEqual(
      enqueued
        ? { path: "/tmp/r.mp4", durationSeconds: 61, startedAt: "2026-06-03T10:00:00", endedAt: localTimeText(new Date()), shiftId: "am", recordingId: "rec_1" }
        : null,
    );
  });

  // The native side queues every segment; whether they go at once is the upload preference.
  it.each([
    { name: "automatic upload on", prefs: () => ({ autoUpload: true }), note: "Recording saved — uploading in the background." },
    { name: "automatic upload off", prefs: () => ({ autoUpload: false }), note: "Recording saved — it waits in Uploads until you upload it." },
    {
      name: "a preference that cannot be read (the native default is on)",
      prefs: () => {
        throw "settings unreadable";
      },
      note: "Recording saved — uploading in the background.",
    },
  ])("saved segments with $name", async ({ prefs, note }) => {
    service();
    installFakeBridge({ ...bridgeAnswers(), get_upload_preferences: prefs });
    const c = open();
    await c.press();
    await vi.advanceTimersByTimeAsync(5_000);
    await c.press();
    expect(c.getState()).toMatchObject({ phase: "idle", note });
  });

  it("a failed native stop releases the session and shows the error", async () => {
    const net = service();
    const c = open();
    await c.press();
    bridge.calls.length = 0;
    native.stopAnswer = undefined;
    (globalThis as { __KORVELLE__?: { invoke: unknown } }).__KORVELLE__!.invoke = async (cmd: string) => {
      if (cmd === "stop_native_recording") throw "No recording is running";
      return false;
    };
    await c.press();
    expect(c.getState()).toMatchObject({ phase: "idle", note: "No recording is running" });
    expect(ends(net.seen)).toEqual([{ recordingId: "rec_1", mode: "release" }]);
  });
});

describe("a recording left by an earlier page", () => {
  it("is adopted with its start, limit and service id; Stop ends that session", async () => {
    const net = service();
    native.active = true;
    const startedAt = Date.now() - 42_000;
    sessionStorage.setItem(KEYS.recordingStartedAt, String(startedAt));
    sessionStorage.setItem(KEYS.recordingMaxSeconds, "600");
    sessionStorage.setItem(KEYS.recordingSessionId, "rec_earlier");
    const c = open();
    await c.attach();
    expect(c.getState()).toMatchObject({ phase: "recording", recordingStart: startedAt, limit: 600 });
    expect(ends(net.seen)).toEqual([]);
    await c.press();
    expect(ends(net.seen)).toEqual([{ recordingId: "rec_earlier", mode: "release" }]);
  });

  it("adopts with now when the keys are missing or unreadable", async () => {
    service();
    native.active = true;
    sessionStorage.setItem(KEYS.recordingStartedAt, "soon");
    const c = open();
    await c.attach();
    expect(c.getState()).toMatchObject({ phase: "recording", recordingStart: Date.now(), limit: null });
  });

  // The keys of a recording that no recorder runs any more: this account's own session
  // is released now; another account's (its recording was stopped when this account
  // signed in) waits for that account, whose tokens alone can end it.
  it.each([
    { recordedBy: null, released: true },
    { recordedBy: "usr_dana", released: true },
    { recordedBy: "usr_erin", released: false },
  ])("is released when no recorder runs any more, recorded by $recordedBy", async ({ recordedBy, released }) => {
    const net = service();
    sessionStorage.setItem(KEYS.recordingSessionId, "rec_stale");
    sessionStorage.setItem(KEYS.recordingStartedAt, "1");
    if (recordedBy) sessionStorage.setItem(KEYS.recordingOwner, recordedBy);
    const c = open();
    await c.attach();
    expect(c.getState().phase).toBe("idle");
    expect(ends(net.seen)).toEqual(released ? [{ recordingId: "rec_stale", mode: "release" }] : []);
    expect(unendedOf("usr_erin").map((u) => u.id)).toEqual(released ? [] : ["rec_stale"]);
    for (const key of [KEYS.recordingStartedAt, KEYS.recordingSessionId, KEYS.recordingOwner]) expect(sessionStorage.getItem(key)).toBeNull();
  });

  it("a token change during a start never releases the session being started", async () => {
    let answerPreset: () => void = () => {};
    const net = service({ preset: () => new Promise((r) => (answerPreset = () => r(presetAnswer()))) });
    const c = open();
    const starting = c.press();
    await settle();
    expect(sessionStorage.getItem(KEYS.recordingSessionId)).toBe("rec_1");
    await c.tokensChanged();
    answerPreset();
    await starting;
    expect(c.getState().phase).toBe("recording");
    expect(ends(net.seen)).toEqual([]);
    // Once idle again, a token change releases a stored id that no recorder owns.
    sessionStorage.setItem(KEYS.recordingSessionId, "rec_orphan");
    native.active = false;
    await c.stop();
    sessionStorage.setItem(KEYS.recordingSessionId, "rec_orphan");
    await c.tokensChanged();
    expect(ends(net.seen).at(-1)).toEqual({ recordingId: "rec_orphan", mode: "release" });
  });

  it("coming back into view adopts a recording started elsewhere", async () => {
    service();
    const c = open();
    await c.checkNative();
    expect(c.getState().phase).toBe("idle");
    native.active = true;
    await c.checkNative();
    expect(c.getState().phase).toBe("recording");
  });
});

describe("a session end that does not get through", () => {
  const unended = () => JSON.parse(localStorage.getItem(KEYS.unendedSessions) ?? "[]");
  const offline = () => Promise.reject(new TypeError("Failed to fetch"));
  const rec2 = () => started({ recording: { id: "rec_2", shiftId: "am", status: "open" } });

  // Records, then stops while the service cannot be reached.
  async function stopDuringOutage(o: { start?: Array<() => Response | Promise<Response>> } = {}) {
    const net = scriptFetch({
      "POST /api/desktop/recordings/session-start": o.start ?? [() => started(), rec2],
      "POST /api/desktop/recordings/session-end": [offline, () => json(200, { ok: true })],
      "GET /api/desktop/recording-preset": presetAnswer,
    });
    const c = open();
    await c.press();
    await c.stop();
    expect(c.getState()).toMatchObject({ phase: "idle", note: NOTES.saved });
    expect(unended()).toEqual([{ id: "rec_1", mode: "release", owner: "usr_dana" }]);
    return { net, c };
  }

  it.each([
    { name: "the window gains focus", then: (c: RecordingController) => c.checkNative() },
    { name: "the page is reloaded", then: (c: RecordingController) => (c.dispose(), open().attach()) },
    { name: "the next start", then: (c: RecordingController) => c.press() },
  ])("is kept and sent again once the service answers: $name", async ({ then }) => {
    const { net, c } = await stopDuringOutage();
    await then(c);
    await settle();
    expect(ends(net.seen)).toEqual([
      { recordingId: "rec_1", mode: "release" },
      { recordingId: "rec_1", mode: "release" },
    ]);
    expect(unended()).toEqual([]);
    // A new start comes only after the earlier session has ended.
    const calls = net.paths().filter((p) => p.includes("/session-"));
    expect(calls.slice(2, 4)[0]).toBe("POST /api/desktop/recordings/session-end");
  });

  it("a start refused for a session still open that this machine started ends it and starts at once", async () => {
    const conflict = () => json(409, { error: "A recording session is still open for this account (rec_1). End it before starting another." });
    const net = scriptFetch({
      "POST /api/desktop/recordings/session-start": [() => started(), conflict, rec2],
      // Down for the stop and for the try before the next start; back for the one after the refusal.
      "POST /api/desktop/recordings/session-end": [offline, offline, () => json(200, { ok: true })],
      "GET /api/desktop/recording-preset": presetAnswer,
    });
    const c = open();
    await c.press();
    await c.stop();
    await c.press();
    expect(c.getState()).toMatchObject({ phase: "recording", note: NOTES.started });
    expect(sessionStorage.getItem(KEYS.recordingSessionId)).toBe("rec_2");
    expect(ends(net.seen).at(-1)).toEqual({ recordingId: "rec_1", mode: "release" });
    expect(unended()).toEqual([]);
  });

  it("a start refused for a session this machine did not start leaves that session alone", async () => {
    vi.useFakeTimers();
    const conflict = () => json(409, { error: "A recording session is still open for this account (rec_web). End it before starting another." });
    const net = scriptFetch({
      "POST /api/desktop/recordings/session-start": conflict,
      "POST /api/desktop/recordings/session-end": () => json(200, { ok: true }),
      "GET /api/desktop/recording-preset": presetAnswer,
    });
    const c = open();
    const pressed = c.press();
    await vi.advanceTimersByTimeAsync(10_000);
    await pressed;
    expect(c.getState().note).toMatch(/rec_web/);
    expect(ends(net.seen)).toEqual([]);
  });

  it("a session end refused because its refresh token was just spent by the upload worker goes through with the worker's pair", async () => {
    const net = scriptFetch({
      "POST /api/desktop/recordings/session-start": () => started(),
      "POST /api/desktop/recordings/session-end": (r) => (r.headers.Authorization === "Bearer at-7" ? json(200, { ok: true }) : json(401, { error: "Access token expired." })),
      "GET /api/desktop/recording-preset": presetAnswer,
      "POST /api/desktop/auth/refresh": () => json(401, { error: "Refresh token already used." }),
    });
    const c = open();
    await c.press();
    settings.workerRefreshed("rt-1", { accessToken: "at-7", refreshToken: "rt-7" }); // not yet announced
    await c.stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(ends(net.seen)).toEqual([
      { recordingId: "rec_1", mode: "release" },
      { recordingId: "rec_1", mode: "release" },
    ]);
    expect(net.seen.filter((s) => s.path.endsWith("/session-end")).at(-1)!.headers.Authorization).toBe("Bearer at-7");
    expect(unended()).toEqual([]);
  });

  it("nothing captured: the kept end is a cancel", async () => {
    native.stopAnswer = { segmentsAutoQueued: true, segmentsQueued: 0 };
    scriptFetch({
      "POST /api/desktop/recordings/session-start": () => started(),
      "POST /api/desktop/recordings/session-end": offline,
      "GET /api/desktop/recording-preset": presetAnswer,
    });
    const c = open();
    await c.press();
    await c.stop();
    expect(unended()).toEqual([{ id: "rec_1", mode: "cancel", owner: "usr_dana" }]);
  });
});
