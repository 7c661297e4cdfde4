// The page's side of a recording, as a state machine: idle → starting → recording →
// finishing → idle. It opens the service session before the native recorder starts,
// stops the recorder on the button, on the time limit, at the shift end and when the
// native side stopped by itself, closes the service session in the right mode, and
// takes over a recording that still runs after the page was reloaded.
import { enqueueUploadJob, getUploadPreferences, isNativeRecordingActive } from "../bridge/commands";
import { messageOf } from "../bridge/errors";
import { startRecording, stopNativeRecording, type RecorderHandle, type StopResult } from "../bridge/recorder";
import { accountOf, type SessionRecord } from "../bridge/session_store";
import { KEYS, clearRecordingKeys, sessionStore } from "../bridge/storage";
import { isFlexible } from "../account/shifts";
import { openSessionId, recordingPresetWithRefresh, sessionEnd, sessionStart, type PresetAnswer } from "../service/client";
import { isServiceError, ServiceError, type DesktopMe } from "../service/types";
import { diskStopText, permissionText, PERMISSION_TEXT_START } from "./texts";
import { findUnended, forgetUnended, keepUnended, unendedOf, type EndMode } from "./unended_sessions";

export type Phase = "idle" | "starting" | "recording" | "finishing";

export const FINISH_WAIT_MS = 8000;
export const FINISH_POLL_MS = 100;
export const TICK_MS = 1000;

export const NOTES = {
  finishingPrevious: "Finishing the previous recording…",
  stillFinishing: "Still finishing the previous recording. Try again in a moment.",
  unavailable: "Recording is unavailable. Ask your agency admin.",
  unavailableShort: "Recording is unavailable.",
  starting: "Starting recording…",
  started: "Recording started",
  noShift: "No active shift for recording.",
  limitReachedAtStart: "Shift recording limit reached.",
  presetFailed: "Unable to load recording settings. Check your connection.",
  permissionDenied: "Screen recording permission was denied.",
  limitReached: "Recording limit reached for this shift.",
  shiftEnded: "Shift ended — saving recording.",
  stoppedUnexpectedly: "Recording stopped unexpectedly — saving what we captured.",
  nothingSaved: "Nothing was saved — the recording was too short or capture failed.",
  saved: "Recording saved — uploading in the background.",
  savedWaiting: "Recording saved — it waits in Uploads until you upload it.",
  empty: "Recording was empty. Try again.",
  queued: "Recording queued for upload.",
  finishFailed: "Unable to finish recording.",
  screenLocked: "Recording stopped — screen was locked (idle).",
  displayOff: "Recording stopped — display turned off (idle).",
} as const;

export interface ControllerState {
  phase: Phase;
  // Start of the running recording, milliseconds since the epoch.
  recordingStart: number | null;
  limit: number | null;
  note: string;
  permissionOk: boolean;
  permissionText: string;
}

export interface ControllerDeps {
  session: () => SessionRecord;
  updateSession: (session: SessionRecord) => void;
  account: { me: () => DesktopMe | null; reload: (quiet: boolean) => Promise<DesktopMe> };
  // The forced update, when there is one: the offered version (null when unknown).
  forcedUpdate: () => { version: string | null } | null;
  appVersion: () => string;
  reloadPending: () => void;
  platform: () => "windows" | "mac" | "linux";
}

export interface RecordingController {
  getState(): ControllerState;
  subscribe(listener: () => void): () => void;
  // Called with the current time once a second while recording and the page is seen,
  // and at once when it is seen again.
  onTick(listener: (now: number) => void): () => void;
  // The page is seen (its window shown) or not (hidden to the tray, minimised): the
  // redraw clock rests while nobody looks; the limit stop keeps its own time.
  setVisible(visible: boolean): void;
  press(): Promise<void>;
  stop(): Promise<void>;
  // The main screen is shown: release a left-over service session, adopt a running recording.
  attach(): Promise<void>;
  // The window became visible or gained focus.
  checkNative(): Promise<void>;
  // The current session's tokens changed.
  tokensChanged(): Promise<void>;
  // The account view changed.
  accountChanged(): void;
  nativeStopped(payload?: { reason?: string } | null): Promise<void>;
  idleStopped(payload: { reason?: string; segmentsQueued?: number } | null | undefined): Promise<void>;
  setNote(note: string): void;
  setPermission(ok: boolean): void;
  dispose(): void;
}

const pad = (n: number) => String(n).padStart(2, "0");

export function localTimeText(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

function readKey(key: string): string | null {
  try {
    return sessionStore()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeKey(key: string, value: string) {
  try {
    sessionStore()?.setItem(key, value);
  } catch {
    // best effort
  }
}

const numberKey = (key: string): number | null => {
  const text = readKey(key);
  if (text === null || text.trim() === "") return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
};

interface CachedPreset {
  profileId?: unknown;
  quality?: unknown;
  preset?: PresetAnswer["preset"];
  allowIdleRecording?: unknown;
  version?: unknown;
}

function cachedPreset(profileId: string): PresetAnswer | null {
  try {
    const c = JSON.parse(readKey(KEYS.recordingPreset) ?? "null") as CachedPreset | null;
    if (!c || c.profileId !== profileId || !c.preset || typeof c.preset !== "object") return null;
    return {
      quality: typeof c.quality === "string" ? c.quality : "balanced",
      preset: c.preset,
      allowIdleRecording: c.allowIdleRecording === true,
      version: typeof c.version === "string" ? c.version : null,
    };
  } catch {
    return null;
  }
}

export function createRecordingController(deps: ControllerDeps): RecordingController {
  let state: ControllerState = {
    phase: "idle",
    recordingStart: null,
    limit: null,
    note: "",
    permissionOk: true,
    permissionText: PERMISSION_TEXT_START,
  };
  const listeners = new Set<() => void>();
  const tickListeners = new Set<(now: number) => void>();
  const set = (next: Partial<ControllerState>) => {
    state = { ...state, ...next };
    listeners.forEach((l) => l());
    syncTicker();
    syncLimit(false);
  };

  // The phase as it stands now (it moves while a sequence awaits).
  const phase = (): Phase => state.phase;
  let handle: RecorderHandle | null = null;
  let startTime: Date | null = null;
  let serviceId: string | null = null;
  let shiftId: string | null = null;
  let waitingForFinish = false;
  let disposed = false;
  let visible = true;

  // The redraw clock: only what shows elapsed time follows it, and only while the page
  // is seen.
  let ticker: ReturnType<typeof setInterval> | undefined;
  function syncTicker() {
    const want = phase() === "recording" && visible && !disposed;
    if (want && ticker === undefined) ticker = setInterval(tick, TICK_MS);
    if (!want && ticker !== undefined) {
      clearInterval(ticker);
      ticker = undefined;
    }
  }
  function tick() {
    const now = Date.now();
    tickListeners.forEach((l) => l(now));
  }

  // The limit stop: one timer due when elapsed reaches the limit, seen or not. It looks
  // at the clock again when it fires (a timer may run late or, past its longest delay,
  // early) and whenever the account view changes (a flexible recording may stop being one).
  const MAX_DELAY_MS = 2 ** 31 - 1;
  let limitTimer: ReturnType<typeof setTimeout> | undefined;
  let limitArmed = "";
  function syncLimit(again: boolean) {
    const { limit, recordingStart } = state;
    const want = phase() === "recording" && limit !== null && recordingStart !== null && !disposed;
    const key = want ? `${recordingStart}:${limit}` : "";
    if (key === limitArmed && !again) return;
    clearTimeout(limitTimer);
    limitTimer = undefined;
    limitArmed = key;
    if (!want || limit === null || recordingStart === null) return;
    const due = recordingStart + limit * 1000;
    limitTimer = setTimeout(checkLimit, Math.min(MAX_DELAY_MS, Math.max(0, due - Date.now())));
  }
  function checkLimit() {
    limitTimer = undefined;
    if (phase() !== "recording" || state.limit === null || state.recordingStart === null) return;
    const elapsed = Math.max(0, Math.floor((Date.now() - state.recordingStart) / 1000));
    if (elapsed < state.limit) return syncLimit(true);
    if (isFlexible(deps.account.me())) return;
    set({ note: NOTES.limitReached });
    void stop();
  }

  const owner = () => accountOf(deps.session());

  // Ends a service session; until the service has confirmed it, the id is kept and the
  // end is tried again later (see retryUnended). Answers whether it ended.
  async function endSession(id: string | null, mode: EndMode, failure: (id: string) => string): Promise<boolean> {
    if (!id) return true;
    keepUnended(id, mode, owner());
    try {
      const used = await sessionEnd(deps.session(), id, mode);
      forgetUnended(id);
      if (used.accessToken !== deps.session().accessToken) deps.updateSession(used);
      return true;
    } catch (e) {
      // A refusal that no retry can change (an unknown or foreign recording) ends the wait.
      if (e instanceof ServiceError && e.status >= 400 && e.status < 500 && ![401, 408, 429].includes(e.status)) forgetUnended(id);
      console.warn(failure(id), e);
      return false;
    }
  }
  const sequenceEnd = (id: string | null, mode: EndMode) =>
    endSession(id, mode, (i) => `[recorder] releaseServerSession(${mode}) failed for ${i}:`);

  // Ends the sessions kept from earlier ends that failed (the service unreachable, the
  // tokens just spent elsewhere), one at a time, never the running recording's own.
  let retrying: Promise<void> | null = null;
  function retryUnended(): Promise<void> {
    if (retrying) return retrying;
    const due = unendedOf(owner()).filter((u) => u.id !== serviceId);
    if (!due.length) return Promise.resolve();
    retrying = (async () => {
      for (const u of due) {
        if (!(await endSession(u.id, u.mode, (i) => `[recorder] ending the earlier session ${i} failed:`))) break;
      }
    })().finally(() => (retrying = null));
    return retrying;
  }

  // A start refused because a session is still open: when it is one this machine
  // started and kept to end, it is ended now and the start goes on.
  async function releaseOpen(conflict: Error): Promise<boolean> {
    const id = openSessionId(conflict);
    const kept = id ? findUnended(id) : undefined;
    if (!id || !kept || kept.owner !== owner()) return false;
    return endSession(id, kept.mode, (i) => `[recorder] ending the open session ${i} failed:`);
  }

  function adopt() {
    const started = numberKey(KEYS.recordingStartedAt);
    const startMs = started ?? Date.now();
    startTime = new Date(startMs);
    const sessionId = readKey(KEYS.recordingSessionId);
    serviceId = sessionId && sessionId.trim() ? sessionId : null;
    handle = { stop: stopNativeRecording };
    set({ phase: "recording", recordingStart: startMs, limit: numberKey(KEYS.recordingMaxSeconds), note: "" });
  }

  const failText = (e: unknown, fallback: string) => messageOf(e) ?? (typeof e === "string" && e ? e : fallback);

  function permissionFailure(text: string) {
    const lower = text.toLowerCase();
    if (lower.includes("screen recording") || lower.includes("permission")) {
      set({ permissionOk: false, permissionText: permissionText(deps.platform()) });
    }
  }

  async function waitForFinish(): Promise<boolean> {
    const until = Date.now() + FINISH_WAIT_MS;
    while (phase() === "finishing" && Date.now() < until) await sleep(FINISH_POLL_MS);
    return phase() !== "finishing";
  }

  async function press() {
    if (phase() === "recording") return stop();
    return start();
  }

  async function start() {
    if (phase() === "recording" || disposed) return;
    if (phase() === "starting") {
      if ((await isNativeRecordingActive()) && phase() === "starting") adopt();
      return;
    }
    if (waitingForFinish) return;
    if (phase() === "finishing") {
      set({ note: NOTES.finishingPrevious });
      waitingForFinish = true;
      const finished = await waitForFinish().finally(() => (waitingForFinish = false));
      if (!finished) {
        set({ note: NOTES.stillFinishing });
        return;
      }
      if (phase() !== "idle") return;
    }
    if (await isNativeRecordingActive()) {
      if (phase() === "idle") adopt();
      return;
    }
    if (phase() !== "idle") return;
    const leftOver = readKey(KEYS.recordingSessionId);
    set({ phase: "starting", note: "" });
    try {
      if (leftOver) await sequenceEnd(leftOver, "cancel");
      await retryUnended();
      const forced = deps.forcedUpdate();
      if (forced) {
        set({ note: `Update required: install v${forced.version ?? "latest"} (you are on v${deps.appVersion()}) before recording.` });
        return;
      }
      const before = deps.account.me();
      if (!before?.recordingAllowed) {
        set({ note: before?.recordingMessage || NOTES.unavailable });
        return;
      }
      set({ note: NOTES.starting });
      await startSequence();
    } finally {
      if (phase() === "starting") set({ phase: "idle" });
    }
  }

  // Steps from the account reload to the running recorder; a failure anywhere is rescued
  // by a recorder that runs all the same, else the service session is cancelled.
  async function startSequence() {
    try {
      const me = (await deps.account.reload(true).catch(() => null)) ?? deps.account.me();
      if (!me?.recordingAllowed) {
        set({ note: me?.recordingMessage || NOTES.unavailableShort });
        return;
      }
      const requestedAt = new Date();
      const active = me.shift?.activeShift ?? null;
      const shift = active?.id ?? null;
      if (!shift && me.shift?.unscheduledAllowed !== true) {
        set({ note: NOTES.noShift });
        return;
      }
      const started = await sessionStart(deps.session(), { shiftId: shift, startedAt: localTimeText(requestedAt) }, releaseOpen);
      const answer = started.value;
      const recordingShift = answer.shiftId ?? shift;
      if (!recordingShift) {
        await sequenceEnd(answer.recordingId, "cancel");
        set({ note: NOTES.noShift });
        return;
      }
      serviceId = answer.recordingId;
      shiftId = recordingShift;
      writeKey(KEYS.recordingOwner, owner());
      writeKey(KEYS.recordingSessionId, answer.recordingId);
      if (started.session.accessToken !== deps.session().accessToken) deps.updateSession(started.session);

      const quota = answer.quota as { allowsOvertime?: unknown; remainingSeconds?: unknown } | null;
      const flexible = active
        ? active.isAnytime === true
        : typeof quota?.allowsOvertime === "boolean"
          ? quota.allowsOvertime
          : me.shift?.unscheduledAllowed === true;
      if (!flexible && !(answer.maxRecordSeconds !== null && answer.maxRecordSeconds > 0)) {
        const id = serviceId;
        serviceId = null;
        clearRecordingKeys();
        await sequenceEnd(id, "cancel");
        set({ note: NOTES.limitReachedAtStart });
        return;
      }

      const preset = await loadPreset(me);
      const startMs = Date.now();
      writeKey(KEYS.recordingStartedAt, String(startMs));
      writeKey(KEYS.recordingSessionId, answer.recordingId);
      const recorder = await startRecording({
        shiftId: recordingShift,
        serverRecordingId: answer.recordingId,
        startedAtMs: startMs,
        preset: { width: preset.preset.width, height: preset.preset.height, fps: preset.preset.fps, crf: preset.preset.crf },
        allowIdleRecording: preset.allowIdleRecording,
      });
      // A stop or a dispose while the recorder started: the stop has handled it.
      if (disposed || (phase() !== "starting" && phase() !== "recording")) return;
      handle = recorder;
      recorder.onExternalStop?.(() => void stop());
      startTime = new Date(startMs);
      const remaining = typeof quota?.remainingSeconds === "number" ? quota.remainingSeconds : null;
      const limit = flexible ? remaining : answer.maxRecordSeconds;
      writeKey(KEYS.recordingStartedAt, String(startMs));
      if (!flexible && answer.maxRecordSeconds !== null) {
        writeKey(KEYS.recordingMaxSeconds, String(answer.maxRecordSeconds));
        writeKey(KEYS.recordingSessionId, answer.recordingId);
      }
      set({ phase: "recording", recordingStart: startMs, limit, note: NOTES.started });
    } catch (e) {
      if (await isNativeRecordingActive()) {
        if (phase() === "starting") {
          adopt();
          set({ note: NOTES.started });
        }
        return;
      }
      if (serviceId) {
        const id = serviceId;
        serviceId = null;
        shiftId = null;
        clearRecordingKeys();
        await sequenceEnd(id, "cancel");
      }
      const text = failText(e, NOTES.permissionDenied);
      set({ note: text });
      permissionFailure(text);
    }
  }

  async function loadPreset(me: DesktopMe): Promise<PresetAnswer> {
    const profileId = deps.session().profileId || me.profileId;
    let preset: PresetAnswer;
    try {
      const r = await recordingPresetWithRefresh(deps.session());
      if (r.session.accessToken !== deps.session().accessToken) deps.updateSession(r.session);
      preset = r.value;
    } catch (e) {
      if (isServiceError(e, 401)) throw e;
      const cached = cachedPreset(profileId);
      if (cached) preset = cached;
      else if (me.recordingPreset) preset = { quality: me.recordingQuality, preset: me.recordingPreset, allowIdleRecording: false, version: null };
      else throw messageOf(e) ? e : new Error(NOTES.presetFailed);
    }
    writeKey(
      KEYS.recordingPreset,
      JSON.stringify({ profileId, quality: preset.quality, preset: preset.preset, allowIdleRecording: preset.allowIdleRecording, version: preset.version, cachedAt: Date.now() }),
    );
    return preset;
  }

  // The native side queues every segment; they go at once only with automatic upload on
  // (its default, taken when the preference cannot be read).
  const uploadsStartByThemselves = () => getUploadPreferences().then(
    (p) => p?.autoUpload !== false,
    () => true,
  );

  async function stop() {
    // Only a recording stops; a start under way ends by itself, a stop under way is enough.
    if (phase() !== "recording") return;
    const h = handle;
    handle = null;
    const id = serviceId;
    const shift = shiftId;
    serviceId = null;
    // Kept to end from here on: the stop may take seconds, the page may be reloaded.
    if (id) keepUnended(id, "release", owner());
    clearRecordingKeys();
    set({ phase: "finishing", recordingStart: null, limit: null });
    if (!h) {
      await sequenceEnd(id, "cancel");
      set({ phase: "idle" });
      return;
    }
    const begun = startTime ?? new Date();
    startTime = null;
    try {
      const result: StopResult = await h.stop();
      if (result.segmentsAutoQueued) {
        if (result.segmentsQueued === 0) {
          await sequenceEnd(id, "cancel");
          set({ phase: "idle", note: NOTES.nothingSaved });
        } else {
          await sequenceEnd(id, "release");
          // Asked while still finishing, so a Start pressed at once is not talked over.
          const note = (await uploadsStartByThemselves()) ? NOTES.saved : NOTES.savedWaiting;
          set({ phase: "idle" });
          deps.reloadPending();
          set({ note });
        }
        void deps.account.reload(true).catch(() => {});
        return;
      }
      if (!result.path || !(result.fileSizeBytes > 0)) {
        await sequenceEnd(id, "cancel");
        set({ phase: "idle", note: NOTES.empty });
        return;
      }
      const ended = new Date();
      const durationSeconds = Math.max(1, Math.round((ended.getTime() - begun.getTime()) / 1000));
      await sequenceEnd(id, "release");
      set({ phase: "idle" });
      await enqueueUploadJob({
        path: result.path,
        durationSeconds,
        startedAt: localTimeText(begun),
        endedAt: localTimeText(ended),
        shiftId: shift,
        recordingId: id,
      });
      deps.reloadPending();
      set({ note: NOTES.queued });
      void deps.account.reload(true).catch(() => {});
    } catch (e) {
      if (phase() === "finishing") {
        await sequenceEnd(id, "release");
        set({ phase: "idle" });
      }
      set({ note: failText(e, NOTES.finishFailed) });
    }
  }

  async function idleStopped(payload: { reason?: string; segmentsQueued?: number } | null | undefined) {
    if (phase() === "finishing") return;
    const id = serviceId;
    handle = null;
    serviceId = null;
    startTime = null;
    clearRecordingKeys();
    set({ phase: "finishing", recordingStart: null, limit: null });
    const n = typeof payload?.segmentsQueued === "number" ? payload.segmentsQueued : 0;
    await endSession(id, n > 0 ? "release" : "cancel", (i) => `[recorder] idle session end failed for ${i}:`);
    deps.reloadPending();
    const reason = payload?.reason === "screen_locked" ? NOTES.screenLocked : NOTES.displayOff;
    set({ phase: "idle", note: `${reason} ${n > 0 ? "Saved and queued for upload." : "Nothing was captured."}` });
  }

  // A service session left by an earlier page: released unless its recording still runs.
  // A start under way (or a recording, or a stop) owns the stored id, so it is left alone.
  async function releaseLeftOver() {
    if (phase() !== "idle") return;
    if (await isNativeRecordingActive()) return;
    if (phase() !== "idle") return;
    const id = readKey(KEYS.recordingSessionId);
    if (!id) return;
    const recordedBy = readKey(KEYS.recordingOwner);
    clearRecordingKeys();
    // Another account's recording (it was ended when this account signed in): its
    // service session waits for that account, whose tokens alone can end it.
    if (recordedBy && recordedBy !== owner()) return keepUnended(id, "release", recordedBy);
    await endSession(id, "release", (i) => `[recorder] stale session release failed for ${i}:`);
  }

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    onTick(listener) {
      tickListeners.add(listener);
      return () => tickListeners.delete(listener);
    },
    setVisible(seen) {
      if (seen === visible) return;
      visible = seen;
      syncTicker();
      if (!seen || disposed) return;
      // Seen again: the current time at once, and the limit against the clock.
      if (phase() === "recording") tick();
      syncLimit(true);
    },
    press,
    stop,
    async attach() {
      await releaseLeftOver();
      if (phase() === "idle" && (await isNativeRecordingActive()) && phase() === "idle") adopt();
      await retryUnended();
    },
    async checkNative() {
      void retryUnended();
      if (phase() === "idle") {
        if ((await isNativeRecordingActive()) && phase() === "idle") adopt();
      } else if (phase() === "starting") {
        if ((await isNativeRecordingActive()) && phase() === "starting") adopt();
      }
    },
    tokensChanged: releaseLeftOver,
    accountChanged() {
      syncLimit(true);
      // A fresh account view: the service answers again.
      void retryUnended();
      const me = deps.account.me();
      if (phase() !== "recording" || !me) return;
      const shift = me.shift;
      const keepsGoing =
        shift?.activeShift?.isAnytime === true ||
        (shift?.unscheduledAllowed === true && !shift.hasShiftToday) ||
        me.quota?.allowsOvertime === true ||
        shift?.canRecordNow === true;
      if (keepsGoing) return;
      set({ note: NOTES.shiftEnded });
      void stop();
    },
    async nativeStopped(payload) {
      if (phase() !== "recording") return;
      set({ note: NOTES.stoppedUnexpectedly });
      await stop();
      // A full disk is what the user must hear of, whatever the stop itself answered.
      const disk = diskStopText(payload?.reason);
      if (disk) set({ note: disk });
    },
    idleStopped,
    setNote(note) {
      set({ note });
    },
    setPermission(ok) {
      set({ permissionOk: ok, permissionText: permissionText(deps.platform()) });
    },
    dispose() {
      disposed = true;
      listeners.clear();
      tickListeners.clear();
      syncTicker();
      syncLimit(false);
    },
  };
}
