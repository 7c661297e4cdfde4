// The uploads dialog's list: loaded with the upload preferences when it opens, kept
// current by the upload events while it is open, and its buttons. The list holds the
// signed-in user's uploads only; the recordings other accounts left on this computer
// are only counted.
import { toError } from "../bridge/errors";
import {
  getStartAtLogin,
  getUploadPreferences,
  listUploadJobs,
  listenUploadEvents,
  otherAccountsUploadCount,
  retryUploadJob,
  setStartAtLogin,
  setUploadPreferences,
  startAllReadyUploads,
  startUploadJob,
  type UploadJob,
} from "../bridge/commands";

export interface UploadsState {
  // null until the first load ends.
  jobs: UploadJob[] | null;
  autoUpload: boolean;
  savingPreference: boolean;
  // Recordings of other accounts waiting on this computer for their owners' sign-in.
  otherAccounts: number;
  // Whether Korvelle starts hidden at login; null where it cannot be offered (outside
  // the app, or the native side cannot tell).
  startAtLogin: boolean | null;
  savingStartAtLogin: boolean;
  // Why the last change of it failed, as the native side says.
  startAtLoginError: string | null;
}

export interface UploadsDialog {
  getState(): UploadsState;
  subscribe(listener: () => void): () => void;
  open(): void;
  close(): void;
  uploadNow(jobId: string): Promise<void>;
  retry(jobId: string): Promise<void>;
  uploadAll(): Promise<void>;
  setAutoUpload(on: boolean): Promise<void>;
  setStartAtLogin(on: boolean): Promise<void>;
}

export const readyJobs = (jobs: UploadJob[]) => jobs.filter((j) => j.status === "ready");
export const jobsInProgress = (jobs: UploadJob[]) => jobs.filter((j) => j.status !== "ready");

export function replaceJob(jobs: UploadJob[], job: UploadJob, addMissing: boolean): UploadJob[] {
  const at = jobs.findIndex((j) => j.id === job.id);
  if (at < 0) return addMissing ? [...jobs, job] : jobs;
  const next = [...jobs];
  next[at] = job;
  return next;
}

export function createUploadsDialog(): UploadsDialog {
  let state: UploadsState = {
    jobs: null,
    autoUpload: true,
    savingPreference: false,
    otherAccounts: 0,
    startAtLogin: null,
    savingStartAtLogin: false,
    startAtLoginError: null,
  };
  const listeners = new Set<() => void>();
  const set = (next: Partial<UploadsState>) => {
    state = { ...state, ...next };
    listeners.forEach((l) => l());
  };
  let unsubscribe: (() => void) | null = null;
  // Answers of a list load started before the latest one are dropped.
  let generation = 0;

  async function load() {
    const mine = ++generation;
    try {
      const [jobs, prefs] = await Promise.all([listUploadJobs(), getUploadPreferences()]);
      if (mine === generation && unsubscribe) set({ jobs: Array.isArray(jobs) ? jobs : [], autoUpload: prefs?.autoUpload === true });
    } catch {
      // The dialog keeps what it shows (or its loading line).
    }
  }

  // A native side that cannot count them (an older one, or none) has none to show.
  async function loadOthers() {
    const opened = unsubscribe;
    const n = await otherAccountsUploadCount().catch(() => 0);
    if (opened && opened === unsubscribe) set({ otherAccounts: typeof n === "number" && n > 0 ? Math.floor(n) : 0 });
  }

  async function loadStartAtLogin() {
    const opened = unsubscribe;
    const on = await getStartAtLogin().catch(() => null);
    if (opened && opened === unsubscribe) set({ startAtLogin: typeof on === "boolean" ? on : null, startAtLoginError: null });
  }

  async function reloadJobs() {
    const mine = ++generation;
    try {
      const jobs = await listUploadJobs();
      if (mine === generation && unsubscribe) set({ jobs: Array.isArray(jobs) ? jobs : [] });
    } catch {
      // keeps the list it has
    }
  }

  const withJob = (job: UploadJob | null | undefined, addMissing: boolean) => {
    if (!job || typeof job !== "object" || typeof job.id !== "string" || !state.jobs) return;
    set({ jobs: replaceJob(state.jobs, job, addMissing) });
  };

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    open() {
      if (unsubscribe) return;
      unsubscribe = listenUploadEvents({
        progress: (job) => withJob(job, true),
        completed: () => void reloadJobs(),
        failed: () => void reloadJobs(),
      });
      void load();
      void loadOthers();
      void loadStartAtLogin();
    },
    close() {
      unsubscribe?.();
      unsubscribe = null;
      generation++;
      set({ jobs: null, otherAccounts: 0, startAtLoginError: null });
    },
    async uploadNow(jobId) {
      try {
        withJob(await startUploadJob(jobId), false);
      } catch {
        await reloadJobs();
      }
    },
    async retry(jobId) {
      try {
        withJob(await retryUploadJob(jobId), false);
      } catch {
        // the row stays as it is
      }
    },
    async uploadAll() {
      await startAllReadyUploads().catch(() => {});
      await reloadJobs();
    },
    async setAutoUpload(on) {
      if (state.savingPreference) return;
      set({ savingPreference: true });
      try {
        const prefs = await setUploadPreferences(on);
        set({ autoUpload: prefs?.autoUpload === true });
      } catch {
        // keeps its previous position
      } finally {
        set({ savingPreference: false });
      }
    },
    async setStartAtLogin(on) {
      if (state.savingStartAtLogin || state.startAtLogin === null) return;
      set({ savingStartAtLogin: true, startAtLoginError: null });
      try {
        const now = await setStartAtLogin(on);
        set({ startAtLogin: now === true });
      } catch (e) {
        set({ startAtLoginError: toError(e).message });
      } finally {
        set({ savingStartAtLogin: false });
      }
    },
  };
}
