// Everything the main screen runs while it is shown: the account view, the recording
// controller, the pending count, the update check, the cooling reminder and the native
// events it listens to. The React screen only draws this.
import {
  EVENTS,
  appVersion,
  checkScreenPermission,
  ensureNotificationPermission,
  listen,
  listenUploadEvents,
  pendingUploadCount,
  permissionPlatform,
} from "../bridge/commands";
import { isInsideShell } from "../bridge/shell";
import { accountOf, type SessionRecord } from "../bridge/session_store";
import { uploadNote } from "../bridge/upload_rows";
import { createAccountStore, type AccountStore } from "../account/account_store";
import { checkForUpdate, type UpdateOffer } from "../service/client";
import type { Backend } from "../service/backend";
import { REQUEST_TIMEOUT_MS } from "../service/request";
import type { DesktopMe } from "../service/types";
import { BUILT_IN_VERSION } from "../version";
import { createCoolingReminder, type CoolingReminder } from "./cooling";
import { createRecordingController, type RecordingController } from "./recording_controller";
import { signOutQuestion } from "./texts";
import { endKeptSessions, unendedOf } from "./unended_sessions";
import { createUploadsDialog, type UploadsDialog } from "./uploads_dialog";

export { SIGN_OUT_CONFIRM_TEXT } from "./texts";
export const SHIFT_STARTED_TEXT = "Your shift has started — you can record now.";
export const SHIFT_ENDED_TEXT = "Your shift has ended.";

export interface MainState {
  pendingCount: number;
  update: UpdateOffer | null;
  updateChecked: boolean;
  uploadsOpen: boolean;
  appVersion: string;
  // From the sign-out button until it has asked (or signed out): the kept service
  // sessions are being ended first, which may take up to a request's time-out.
  signingOut: boolean;
}

export interface MainDeps {
  session: SessionRecord;
  me: DesktopMe | null;
  // Start-up's request for the account while `me` is the cached view (see AccountDeps).
  refreshing?: Promise<DesktopMe | null> | null;
  // The app shell's operations.
  updateSession: (session: SessionRecord) => void;
  signOut: () => Promise<void>;
  confirm?: (text: string) => boolean;
  backend?: () => Promise<Backend | null>;
  locale?: string;
}

export interface MainScreen {
  account: AccountStore;
  controller: RecordingController;
  cooling: CoolingReminder;
  uploads: UploadsDialog;
  getState(): MainState;
  subscribe(listener: () => void): () => void;
  session(): SessionRecord;
  setSession(session: SessionRecord): void;
  toggleUploads(open?: boolean): void;
  signOut(): Promise<void>;
  dispose(): void;
}

const visible = () => globalThis.document?.visibilityState !== "hidden";

export function createMainScreen(deps: MainDeps): MainScreen {
  let session = deps.session;
  let state: MainState = { pendingCount: 0, update: null, updateChecked: false, uploadsOpen: false, appVersion: BUILT_IN_VERSION, signingOut: false };
  const listeners = new Set<() => void>();
  const set = (next: Partial<MainState>) => {
    state = { ...state, ...next };
    listeners.forEach((l) => l());
  };
  let disposed = false;

  const setSession = (next: SessionRecord) => {
    const changed = next.accessToken !== session.accessToken;
    session = next;
    account.setSession(next);
    if (changed) void controller.tokensChanged();
  };
  const updateSession = (next: SessionRecord) => {
    setSession(next);
    deps.updateSession(next);
  };
  const signOutNow = () => deps.signOut();

  const account = createAccountStore({
    session,
    initialMe: deps.me,
    refreshing: deps.refreshing,
    onUnauthorized: () => void signOutNow(),
    onSessionUpdate: updateSession,
    backend: deps.backend,
    locale: deps.locale,
  });

  // The user's own uploads still to go, asked again (the last count when the native
  // side cannot say).
  const currentPending = () =>
    pendingUploadCount().then(
      (n) => (typeof n === "number" && n >= 0 ? n : state.pendingCount),
      () => state.pendingCount,
    );

  const reloadPending = () => {
    pendingUploadCount().then(
      (n) => !disposed && set({ pendingCount: typeof n === "number" ? n : 0 }),
      () => {},
    );
  };

  const controller = createRecordingController({
    session: () => session,
    updateSession,
    account: { me: () => account.getState().me, reload: (quiet) => account.reload(quiet) },
    forcedUpdate: () => (state.update?.forced ? { version: state.update.info.version ?? null } : null),
    appVersion: () => state.appVersion,
    reloadPending,
    platform: () => permissionPlatform(),
  });

  const cooling = createCoolingReminder(isInsideShell());
  const uploads = createUploadsDialog();

  // Notes from the account view: its first error, and the shift starting or ending.
  let lastCanRecord: boolean | undefined = account.getState().me?.shift?.canRecordNow;
  let lastMe = account.getState().me;
  let lastError = account.getState().error;
  const stopAccount = account.subscribe(() => {
    const { me, error } = account.getState();
    if (error && error !== lastError) controller.setNote(error);
    lastError = error;
    if (me === lastMe) return;
    lastMe = me;
    const can = me?.shift?.canRecordNow;
    const phase = controller.getState().phase;
    if (lastCanRecord === false && can === true) controller.setNote(SHIFT_STARTED_TEXT);
    else if (lastCanRecord === true && can === false && phase !== "recording") controller.setNote(SHIFT_ENDED_TEXT);
    if (typeof can === "boolean") lastCanRecord = can;
    controller.accountChanged();
  });

  const quietReload = () => void account.reload(true).catch(() => {});
  const noteWhenIdle = (note: string) => {
    const phase = controller.getState().phase;
    if (phase !== "recording" && phase !== "starting") controller.setNote(note);
  };
  const stops = [
    listenUploadEvents({
      progress: (job) => {
        const note = job && typeof job.status === "string" ? uploadNote(job) : null;
        if (note && note !== controller.getState().note) noteWhenIdle(note);
        reloadPending();
      },
      completed: () => {
        noteWhenIdle("Upload completed.");
        reloadPending();
        quietReload();
      },
      failed: (p) => {
        noteWhenIdle(`Upload failed: ${p?.error ?? ""}`);
        reloadPending();
      },
    }),
    listen(EVENTS.segmentQueued, () => {
      reloadPending();
      quietReload();
    }),
    listen<{ reason?: string } | null>(EVENTS.recordingStopped, (p) => void controller.nativeStopped(p)),
    listen<{ reason?: string; segmentsQueued?: number }>(EVENTS.idleStop, (p) => void controller.idleStopped(p)),
  ];

  const onView = () => {
    controller.setVisible(visible());
    if (visible()) void controller.checkNative();
  };
  globalThis.addEventListener?.("focus", onView);
  globalThis.document?.addEventListener("visibilitychange", onView);
  controller.setVisible(visible());

  // Shown: update check, notification and screen permission, pending count, and the
  // recording left by an earlier page.
  void checkForUpdate().then((update) => !disposed && set({ update, updateChecked: true }));
  void appVersion().then((v) => !disposed && set({ appVersion: v }));
  void ensureNotificationPermission();
  void checkScreenPermission().then((ok) => !disposed && controller.setPermission(ok));
  reloadPending();
  void controller.attach();

  // Busy while a recording starts or its stop finishes: that sequence ends its own
  // service session. Settles when it is done, or at the deadline.
  const busy = () => ["starting", "finishing"].includes(controller.getState().phase);
  const settled = (deadline: number) =>
    new Promise<void>((resolve) => {
      if (!busy()) return resolve();
      const done = () => {
        if (busy() && Date.now() < deadline) return;
        stop();
        clearTimeout(timer);
        resolve();
      };
      const stop = controller.subscribe(done);
      const timer = setTimeout(done, Math.max(0, deadline - Date.now()));
    });

  // Sign-out on the button: first the service sessions this user kept to end are ended
  // while the tokens still work (within one request's time-out), then one question with
  // every reason left to think again — sessions the service did not close, uploads of
  // this user that will wait on this computer — and only then the sign-out. A running
  // recording's own session is not among the kept ones.
  let signingOut: Promise<void> | null = null;
  async function signOutAsking() {
    set({ signingOut: true });
    const deadline = Date.now() + REQUEST_TIMEOUT_MS;
    await settled(deadline);
    const owner = accountOf(session);
    // Still busy at the deadline: nothing more is tried, what is kept stays kept.
    const ended = busy() ? { left: unendedOf(owner), session } : await endKeptSessions(session, owner, deadline);
    if (!disposed && ended.session.accessToken !== session.accessToken) updateSession(ended.session);
    const unclosed = ended.left.length;
    const waiting = await currentPending();
    if (disposed) return;
    set({ pendingCount: waiting });
    const question = signOutQuestion({ unclosed, waiting });
    const confirm = deps.confirm ?? ((t: string) => globalThis.confirm?.(t) ?? true);
    if (question && !confirm(question)) return;
    await signOutNow();
  }

  return {
    account,
    controller,
    cooling,
    uploads,
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    session: () => session,
    setSession,
    toggleUploads(open) {
      const next = open ?? !state.uploadsOpen;
      if (next === state.uploadsOpen) return;
      if (next) uploads.open();
      else uploads.close();
      set({ uploadsOpen: next });
    },
    signOut() {
      signingOut ??= signOutAsking().finally(() => {
        signingOut = null;
        if (!disposed) set({ signingOut: false });
      });
      return signingOut;
    },
    dispose() {
      disposed = true;
      stops.forEach((s) => s());
      stopAccount();
      globalThis.removeEventListener?.("focus", onView);
      globalThis.document?.removeEventListener("visibilitychange", onView);
      uploads.close();
      cooling.dispose();
      controller.dispose();
      account.dispose();
      listeners.clear();
    },
  };
}
