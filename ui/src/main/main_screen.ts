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
import type { SessionRecord } from "../bridge/session_store";
import { createAccountStore, type AccountStore } from "../account/account_store";
import { checkForUpdate, type UpdateOffer } from "../service/client";
import type { Backend } from "../service/backend";
import type { DesktopMe } from "../service/types";
import { BUILT_IN_VERSION } from "../version";
import { createCoolingReminder, type CoolingReminder } from "./cooling";
import { createRecordingController, type RecordingController } from "./recording_controller";
import { createUploadsDialog, type UploadsDialog } from "./uploads_dialog";

export const SIGN_OUT_CONFIRM_TEXT = "Uploads are still in progress. Sign out anyway?";
export const SHIFT_STARTED_TEXT = "Your shift has started — you can record now.";
export const SHIFT_ENDED_TEXT = "Your shift has ended.";

export interface MainState {
  pendingCount: number;
  update: UpdateOffer | null;
  updateChecked: boolean;
  uploadsOpen: boolean;
  appVersion: string;
}

export interface MainDeps {
  session: SessionRecord;
  me: DesktopMe | null;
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
  let state: MainState = { pendingCount: 0, update: null, updateChecked: false, uploadsOpen: false, appVersion: BUILT_IN_VERSION };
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
    onUnauthorized: () => void signOutNow(),
    onSessionUpdate: updateSession,
    backend: deps.backend,
    locale: deps.locale,
  });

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
        noteWhenIdle(`Uploading… ${Math.round(Number(job?.percent) || 0)}%`);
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
    async signOut() {
      if (state.pendingCount > 0 && !(deps.confirm ?? ((t: string) => globalThis.confirm?.(t) ?? true))(SIGN_OUT_CONFIRM_TEXT)) return;
      await signOutNow();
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
