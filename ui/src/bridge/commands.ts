// One wrapper for each native command and shell operation the page uses. Inside the
// desktop shell they go over the bridge; in an ordinary browser each does what the
// page needs there (a fixed answer, browser storage) or rejects.
import { BUILT_IN_VERSION } from "../version";
import { shellBridge, type EventHandler, type ShellBridge } from "./shell";

const PAGE_VERSION = BUILT_IN_VERSION;

export interface UploadPreferences {
  autoUpload: boolean;
}

export interface UploadJob {
  id: string;
  status: string;
  percent: number;
  startedAt: string;
  endedAt: string;
  label: string;
  durationSeconds: number;
  lastError?: string | null;
  [key: string]: unknown;
}

export interface EnqueueArgs {
  path: string;
  durationSeconds: number;
  startedAt: string;
  endedAt: string;
  shiftId?: string | null;
  recordingId?: string | null;
}

const outside = (command: string) => Promise.reject(new Error(`${command} is only available in the desktop app.`));

function call<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = shellBridge();
  if (!bridge) return outside(command);
  return bridge.invoke<T>(command, args);
}

// Inside the shell: the command; outside: `fallback()`.
function callOr<T>(command: string, args: Record<string, unknown> | undefined, fallback: () => T | Promise<T>): Promise<T> {
  const bridge = shellBridge();
  if (!bridge) return Promise.resolve().then(fallback);
  return bridge.invoke<T>(command, args);
}

export const getUploadPreferences = () => callOr<UploadPreferences>("get_upload_preferences", undefined, () => ({ autoUpload: true }));
export const setUploadPreferences = (autoUpload: boolean) => call<UploadPreferences>("set_upload_preferences", { autoUpload });
export const enqueueUploadJob = (args: EnqueueArgs) => call<UploadJob>("enqueue_upload_job", { ...args });
export const listUploadJobs = () => callOr<UploadJob[]>("list_upload_jobs", undefined, () => []);
export const startUploadJob = (jobId: string) => call<UploadJob>("start_upload_job_cmd", { jobId });
export const startAllReadyUploads = () => callOr<number>("start_all_ready_uploads_cmd", undefined, () => 0);
export const retryUploadJob = (jobId: string) => call<UploadJob>("retry_upload_job", { jobId });
export const pendingUploadCount = () => callOr<number>("pending_upload_count", undefined, () => 0);
export const otherAccountsUploadCount = () => callOr<number>("other_accounts_upload_count", undefined, () => 0);
// Whether Korvelle starts (hidden) when the user logs in; null outside the app.
export const getStartAtLogin = () => callOr<boolean | null>("get_start_at_login", undefined, () => null);
export const setStartAtLogin = (enabled: boolean) => call<boolean>("set_start_at_login", { enabled });

export const checkScreenPermission = () =>
  callOr<boolean>("check_screen_permission", undefined, () => true).then(
    (v) => v === true,
    () => false,
  );

export const isNativeRecordingActive = () =>
  callOr<boolean>("is_native_recording_active", undefined, () => false).then(
    (v) => v === true,
    () => false,
  );

// The shell's own operations.
export async function appVersion(): Promise<string> {
  const bridge = shellBridge();
  if (!bridge) return PAGE_VERSION;
  try {
    const v = await bridge.invoke<unknown>("plugin:app|version");
    return typeof v === "string" && v ? v : PAGE_VERSION;
  } catch {
    return PAGE_VERSION;
  }
}

// "windows" or "mac". The shell has no operating-system query, so the user agent decides.
export function platformName(userAgent: string = globalThis.navigator?.userAgent ?? ""): "windows" | "mac" {
  return userAgent.toLowerCase().includes("win") ? "windows" : "mac";
}

// Whose screen-recording permission texts apply: Linux has its own (a Wayland desktop's
// portal), though the service's update check knows only "windows" and "mac".
export function permissionPlatform(userAgent: string = globalThis.navigator?.userAgent ?? ""): "windows" | "mac" | "linux" {
  const ua = userAgent.toLowerCase();
  if (ua.includes("linux") && !ua.includes("android")) return "linux";
  return platformName(userAgent);
}

export async function openExternal(url: string): Promise<void> {
  const bridge = shellBridge();
  if (bridge) {
    await bridge.invoke("plugin:opener|open_url", { url });
    return;
  }
  globalThis.open?.(url, "_blank", "noopener,noreferrer");
}

// Asked once when the main screen first shows; the answer is not used further.
export async function ensureNotificationPermission(): Promise<void> {
  const decided = globalThis.Notification?.permission;
  if (decided && decided !== "default") return;
  const bridge = shellBridge();
  try {
    const granted = bridge
      ? (await bridge.invoke<boolean>("plugin:notification|is_permission_granted")) === true
      : false;
    if (granted) return;
    if (bridge) await bridge.invoke("plugin:notification|request_permission");
    else await globalThis.Notification?.requestPermission();
  } catch {
    // best effort
  }
}

// --- Events ---

export const EVENTS = {
  uploadProgress: "upload://progress",
  uploadCompleted: "upload://completed",
  uploadFailed: "upload://failed",
  segmentQueued: "recording://segment-queued",
  recordingStopped: "recording://stopped",
  idleStop: "recording://idle-stop",
  tokensRefreshed: "session://tokens-refreshed",
} as const;

// Subscribes to one named native event; answers the function that ends it. Outside
// the shell nothing is ever heard.
export function listen<T = unknown>(event: string, handler: (payload: T) => void, bridge: ShellBridge | undefined = shellBridge()): () => void {
  if (!bridge) return () => {};
  return bridge.listen(event, handler as EventHandler);
}

export interface UploadEventHandlers {
  progress?: (job: UploadJob) => void;
  completed?: () => void;
  failed?: (payload: { error?: string }) => void;
}

// The three upload events, only those handlers given; one function ends them all.
export function listenUploadEvents(handlers: UploadEventHandlers): () => void {
  const stops: Array<() => void> = [];
  if (handlers.progress) stops.push(listen<UploadJob>(EVENTS.uploadProgress, handlers.progress));
  if (handlers.completed) stops.push(listen(EVENTS.uploadCompleted, () => handlers.completed!()));
  if (handlers.failed) stops.push(listen<{ error?: string }>(EVENTS.uploadFailed, (p) => handlers.failed!(p ?? {})));
  return () => stops.forEach((stop) => stop());
}

export interface TokensRefreshed {
  accessToken: string;
  refreshToken: string;
}
export const onTokensRefreshed = (handler: (p: TokensRefreshed) => void) => listen<TokensRefreshed>(EVENTS.tokensRefreshed, handler);
