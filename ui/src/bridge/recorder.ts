// Starting and stopping a recording: the native recorder inside the shell, the
// browser's screen capture outside it.
import { isNativeRecordingActive } from "./commands";
import { toError } from "./errors";
import { shellBridge } from "./shell";
import { clearRecordingKeys } from "./storage";

export const START_TIMEOUT_MS = 90_000;
export const START_TIMEOUT_TEXT = "Screen recording did not start in time. Try again.";

export interface PresetInput {
  width: number;
  height: number;
  fps: number;
  crf: number;
}

export interface StartArgs {
  shiftId?: string | null;
  serverRecordingId?: string | null;
  startedAtMs?: number | null;
  preset?: PresetInput | null;
  allowIdleRecording?: boolean;
}

export interface StopResult {
  path?: string;
  mimeType: string;
  fileSizeBytes: number;
  segmentsAutoQueued: boolean;
  segmentsQueued: number;
  blob?: Blob;
}

export interface RecorderHandle {
  stop(): Promise<StopResult>;
  // Called when the recording ends from outside the page (browser capture only).
  onExternalStop?: (hook: () => void) => void;
}

export function toStopResult(answer: unknown): StopResult {
  const a = (answer && typeof answer === "object" ? answer : {}) as Record<string, unknown>;
  return {
    path: typeof a.path === "string" ? a.path : undefined,
    mimeType: typeof a.mimeType === "string" && a.mimeType ? a.mimeType : "video/mp4",
    fileSizeBytes: typeof a.fileSizeBytes === "number" ? a.fileSizeBytes : 0,
    segmentsAutoQueued: a.segmentsAutoQueued === true,
    segmentsQueued: typeof a.segmentsQueued === "number" ? a.segmentsQueued : 0,
  };
}

export async function stopNativeRecording(): Promise<StopResult> {
  const bridge = shellBridge();
  if (!bridge) throw new Error("stop_native_recording is only available in the desktop app.");
  let answer: unknown;
  try {
    answer = await bridge.invoke("stop_native_recording");
  } catch (e) {
    throw toError(e);
  }
  clearRecordingKeys();
  return toStopResult(answer);
}

export async function startRecording(args: StartArgs): Promise<RecorderHandle> {
  const bridge = shellBridge();
  if (!bridge) return startBrowserCapture();
  const call = bridge.invoke("start_native_recording", {
    shiftId: args.shiftId ?? null,
    serverRecordingId: args.serverRecordingId ?? null,
    startedAtMs: args.startedAtMs ?? null,
    preset: args.preset ?? null,
    allowIdleRecording: args.allowIdleRecording ?? false,
  });
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(START_TIMEOUT_TEXT)), START_TIMEOUT_MS);
  });
  try {
    await Promise.race([call, timeout]);
  } catch (e) {
    // The start may have gone through all the same (late answer, lost reply).
    if (!(await isNativeRecordingActive())) throw toError(e);
  } finally {
    clearTimeout(timer);
  }
  return { stop: stopNativeRecording };
}

// Browser capture: a display stream recorded as WebM in one-second pieces.
async function startBrowserCapture(): Promise<RecorderHandle> {
  const media = globalThis.navigator?.mediaDevices;
  if (!media?.getDisplayMedia || typeof MediaRecorder === "undefined") {
    throw new Error("Screen capture is not supported in this environment.");
  }
  const stream = await media.getDisplayMedia({ video: { frameRate: 30 }, audio: false });
  const vp9 = "video/webm;codecs=vp9";
  const recorder = new MediaRecorder(stream, MediaRecorder.isTypeSupported(vp9) ? { mimeType: vp9 } : { mimeType: "video/webm" });
  const chunks: Blob[] = [];
  recorder.ondataavailable = (e) => e.data.size > 0 && chunks.push(e.data);
  let externalStop: (() => void) | undefined;
  let stopping = false;
  for (const track of stream.getVideoTracks()) track.addEventListener("ended", () => !stopping && externalStop?.());
  recorder.start(1000);
  return {
    onExternalStop: (hook) => (externalStop = hook),
    stop: () =>
      new Promise<StopResult>((resolve) => {
        stopping = true;
        recorder.onstop = () => {
          const blob = new Blob(chunks, { type: "video/webm" });
          resolve({ mimeType: "video/webm", fileSizeBytes: blob.size, segmentsAutoQueued: false, segmentsQueued: 0, blob });
        };
        if (recorder.state !== "inactive") recorder.stop();
        else recorder.onstop(new Event("stop"));
        stream.getTracks().forEach((t) => t.stop());
      }),
  };
}
