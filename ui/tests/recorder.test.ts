import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startRecording, stopNativeRecording, START_TIMEOUT_TEXT, toStopResult } from "../src/bridge/recorder";
import { KEYS } from "../src/bridge/storage";
import { installFakeBridge, resetEdges } from "./fakes";

beforeEach(resetEdges);
afterEach(() => vi.useRealTimers());

const never = () => new Promise(() => {});

describe("native recording start", () => {
  it("sends every argument, absent ones as null and false", async () => {
    const bridge = installFakeBridge({ start_native_recording: () => "/tmp/korvelle-x-000.mkv" });
    const handle = await startRecording({ serverRecordingId: "rec_1", preset: { width: 1280, height: 720, fps: 5, crf: 28 } });
    expect(bridge.calls[0].args).toEqual({ shiftId: null, serverRecordingId: "rec_1", startedAtMs: null, preset: { width: 1280, height: 720, fps: 5, crf: 28 }, allowIdleRecording: false });
    expect(handle.stop).toBeTypeOf("function");
  });

  it.each([
    ["a start that never answers while the recorder runs counts as started", true, null],
    ["a start that never answers and no recording fails with the time-out text", false, START_TIMEOUT_TEXT],
  ])("%s", async (_n, active, error) => {
    vi.useFakeTimers();
    installFakeBridge({ start_native_recording: never, is_native_recording_active: () => active });
    const result = startRecording({}).then(() => null, (e: Error) => e.message);
    let settled = false;
    void result.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(89_999);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await result).toBe(error);
  });

  it.each([
    ["a text", "A recording is already in progress.", "A recording is already in progress."],
    ["an object", { code: 3 }, '{"code":3}'],
  ])("a refusal answered as %s becomes an error with that message", async (_n, answer, message) => {
    installFakeBridge({ start_native_recording: () => { throw answer; }, is_native_recording_active: () => false });
    await expect(startRecording({})).rejects.toThrow(message);
  });

  it("outside the shell without display capture says so", async () => {
    await expect(startRecording({})).rejects.toThrow("Screen capture is not supported in this environment.");
  });
});

describe("native recording stop", () => {
  it("clears the recording keys and fills defaults", async () => {
    installFakeBridge({ stop_native_recording: () => ({ fileSizeBytes: 10, mimeType: "", segmentsAutoQueued: true }) });
    sessionStorage.setItem(KEYS.recordingSessionId, "rec_1");
    expect(await stopNativeRecording()).toEqual({ path: undefined, mimeType: "video/mp4", fileSizeBytes: 10, segmentsAutoQueued: true, segmentsQueued: 0 });
    expect(sessionStorage.getItem(KEYS.recordingSessionId)).toBeNull();
  });

  it("keeps the keys when the stop fails", async () => {
    installFakeBridge({ stop_native_recording: () => { throw "No recording is in progress."; } });
    sessionStorage.setItem(KEYS.recordingSessionId, "rec_1");
    await expect(stopNativeRecording()).rejects.toThrow("No recording is in progress.");
    expect(sessionStorage.getItem(KEYS.recordingSessionId)).toBe("rec_1");
  });

  it("reads an empty answer as nothing queued", () => {
    expect(toStopResult(null)).toEqual({ path: undefined, mimeType: "video/mp4", fileSizeBytes: 0, segmentsAutoQueued: false, segmentsQueued: 0 });
  });
});
