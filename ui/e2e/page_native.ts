// The native side played by a small script in the page, so a page served by Vite runs as
// it does inside the app (cooling reminder, native recorder, upload preference, screen
// permission). Add it to a browser context with `context.addInitScript(fakeNative, options)`.
export interface FakeNativeOptions {
  version: string;
  // What check_screen_permission answers.
  screenPermission?: boolean;
  // The cooling reminder was dismissed for good on an earlier run.
  coolingDismissed?: boolean;
  // What list_upload_jobs answers.
  uploadJobs?: unknown[];
  // What get_start_at_login answers; without it the command is unknown, as where the app
  // cannot tell.
  startAtLogin?: boolean;
}

// Every command is answered from a table, each call noted in `__calls`;
// `__native.startError` makes the next recorder start fail.
export function fakeNative({ version, screenPermission = true, coolingDismissed = false, uploadJobs = [], startAtLogin }: FakeNativeOptions) {
  type Native = { active: boolean; startError: string | null };
  const w = window as unknown as { __calls: string[]; __native: Native; __KORVELLE__: unknown };
  if (coolingDismissed) localStorage.setItem("korvelle:cooling-fan-dismissed", "1");
  w.__calls = [];
  w.__native = { active: false, startError: null };
  const native = w.__native;
  const answers: Record<string, () => unknown> = {
    load_desktop_session: () => null,
    store_desktop_session: () => null,
    set_upload_session: () => null,
    clear_upload_session: () => null,
    clear_desktop_session: () => null,
    "plugin:app|version": () => version,
    "plugin:notification|is_permission_granted": () => true,
    "plugin:opener|open_url": () => null,
    check_screen_permission: () => screenPermission,
    is_native_recording_active: () => native.active,
    start_native_recording: () => {
      if (native.startError) {
        const text = native.startError;
        native.startError = null;
        throw text;
      }
      native.active = true;
      return "/tmp/segment-000.mkv";
    },
    stop_native_recording: () => {
      native.active = false;
      return { segmentsAutoQueued: true, segmentsQueued: 1, fileSizeBytes: 0, mimeType: "video/mp4" };
    },
    pending_upload_count: () => 0,
    other_accounts_upload_count: () => 0,
    list_upload_jobs: () => uploadJobs,
    get_upload_preferences: () => ({ autoUpload: false }),
    set_upload_preferences: () => ({ autoUpload: false }),
  };
  if (startAtLogin !== undefined) answers.get_start_at_login = () => startAtLogin;
  w.__KORVELLE__ = {
    invoke(command: string) {
      w.__calls.push(command);
      const answer = answers[command];
      if (!answer) return Promise.reject(`command ${command} not found`);
      // Answers come a moment later, as over the web channel.
      return new Promise((resolve, reject) =>
        setTimeout(() => {
          try {
            resolve(answer());
          } catch (e) {
            reject(e);
          }
        }, 30),
      );
    },
    listen: () => () => {},
  };
}
