import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { UploadJob } from "../src/bridge/commands";
import { KEYS } from "../src/bridge/storage";
import { coolingLine, createCoolingReminder, type CoolingReminder } from "../src/main/cooling";
import { createMainScreen, SHIFT_ENDED_TEXT, SHIFT_STARTED_TEXT, SIGN_OUT_CONFIRM_TEXT, type MainScreen } from "../src/main/main_screen";
import { createUploadsDialog, jobsInProgress, readyJobs, type UploadsDialog } from "../src/main/uploads_dialog";
import { toDesktopMe } from "../src/service/client";
import { REQUEST_TIMEOUT_MS } from "../src/service/request";
import { beginSession } from "../src/service/tokens";
import { installFakeBridge, json, meAnswer, resetEdges, scriptFetch, session, type Exchange } from "./fakes";

const job = (id: string, status: string, percent = 0): UploadJob => ({ id, status, percent, startedAt: "2026-06-03T10:00:00", endedAt: "2026-06-03T11:00:00", label: "", durationSeconds: 3600 });

let dialog: UploadsDialog | undefined;
let cooling: CoolingReminder | undefined;
let screen: MainScreen | undefined;
beforeEach(() => {
  resetEdges();
  vi.useFakeTimers();
});
afterEach(() => {
  dialog?.close();
  cooling?.dispose();
  screen?.dispose();
  dialog = cooling = screen = undefined;
  vi.useRealTimers();
});

describe("uploads dialog", () => {
  function fakeQueue(jobs: UploadJob[], o: { listFails?: boolean; startFails?: boolean; prefsFail?: boolean; others?: () => unknown } = {}) {
    const queue = { jobs, autoUpload: true };
    const bridge = installFakeBridge({
      ...(o.others ? { other_accounts_upload_count: o.others } : {}),
      list_upload_jobs: () => {
        if (o.listFails) throw "queue folder unreadable";
        return queue.jobs;
      },
      get_upload_preferences: () => ({ autoUpload: queue.autoUpload }),
      set_upload_preferences: (a) => {
        if (o.prefsFail) throw "disk full";
        queue.autoUpload = a.autoUpload as boolean;
        return { autoUpload: queue.autoUpload };
      },
      start_upload_job_cmd: (a) => {
        if (o.startFails) throw "job gone";
        return job(a.jobId as string, "uploading", 10);
      },
      retry_upload_job: (a) => job(a.jobId as string, "pending"),
      start_all_ready_uploads_cmd: () => {
        queue.jobs = queue.jobs.map((j) => (j.status === "ready" ? { ...j, status: "pending" } : j));
        return 1;
      },
    });
    return { queue, bridge };
  }

  it("loads the list and the preference, splits ready from in progress, follows progress events", async () => {
    const { bridge } = fakeQueue([job("a", "ready"), job("b", "uploading", 40), job("c", "ready"), job("d", "failed")]);
    dialog = createUploadsDialog();
    expect(dialog.getState().jobs).toBeNull();
    dialog.open();
    await vi.advanceTimersByTimeAsync(0);
    const jobs = dialog.getState().jobs!;
    expect(readyJobs(jobs).map((j) => j.id)).toEqual(["a", "c"]);
    expect(jobsInProgress(jobs).map((j) => j.id)).toEqual(["b", "d"]);
    bridge.emit("upload://progress", job("b", "uploading", 70));
    bridge.emit("upload://progress", job("new", "creating"));
    expect(dialog.getState().jobs!.map((j) => `${j.id}:${j.percent}`)).toEqual(["a:0", "b:70", "c:0", "d:0", "new:0"]);
    dialog.close();
    expect(bridge.listeners("upload://progress")).toBe(0);
  });

  it("keeps its loading line when the first load fails", async () => {
    fakeQueue([], { listFails: true });
    dialog = createUploadsDialog();
    dialog.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(dialog.getState().jobs).toBeNull();
  });

  it("buttons: upload now replaces the row (a failure reloads), upload all reloads, the switch shows the stored answer", async () => {
    const { queue, bridge } = fakeQueue([job("a", "ready"), job("b", "ready")]);
    dialog = createUploadsDialog();
    dialog.open();
    await vi.advanceTimersByTimeAsync(0);
    await dialog.uploadNow("a");
    expect(dialog.getState().jobs![0]).toMatchObject({ id: "a", status: "uploading" });
    await dialog.uploadAll();
    expect(dialog.getState().jobs!.map((j) => j.status)).toEqual(["pending", "pending"]);
    queue.jobs = [job("z", "ready")];
    await dialog.retry("z");
    await dialog.setAutoUpload(false);
    expect(dialog.getState()).toMatchObject({ autoUpload: false, savingPreference: false });
    expect(bridge.commands()).toContain("set_upload_preferences");
  });

  it.each([
    { name: "2 of other accounts", others: () => 2, count: 2 },
    { name: "none of other accounts", others: () => 0, count: 0 },
    { name: "a native side without the command", others: undefined, count: 0 },
    { name: "a failing command", others: () => { throw "queue folder unreadable"; }, count: 0 },
    { name: "a nonsense answer", others: () => "lots", count: 0 },
  ])("counts the recordings other accounts left waiting: $name", async ({ others, count }) => {
    fakeQueue([job("a", "ready")], { others });
    dialog = createUploadsDialog();
    dialog.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(dialog.getState()).toMatchObject({ otherAccounts: count, jobs: [{ id: "a" }] });
  });

  it("outside the app no other account's recordings wait", async () => {
    dialog = createUploadsDialog();
    dialog.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(dialog.getState()).toMatchObject({ otherAccounts: 0, jobs: [] });
  });

  it("the start-at-login switch: offered only where the app can tell, follows the native answer, says why a change failed", async () => {
    let on = false;
    installFakeBridge({
      list_upload_jobs: () => [],
      get_upload_preferences: () => ({ autoUpload: true }),
      get_start_at_login: () => on,
      set_start_at_login: (a) => {
        if (a.enabled === false && on) throw "The start at login cannot be set: Permission denied (os error 13)";
        on = a.enabled as boolean;
        return on;
      },
    });
    dialog = createUploadsDialog();
    dialog.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(dialog.getState()).toMatchObject({ startAtLogin: false, startAtLoginError: null });
    await dialog.setStartAtLogin(true);
    expect(dialog.getState()).toMatchObject({ startAtLogin: true, savingStartAtLogin: false });
    await dialog.setStartAtLogin(false);
    expect(dialog.getState()).toMatchObject({ startAtLogin: true, startAtLoginError: "The start at login cannot be set: Permission denied (os error 13)" });
    dialog.close();

    // Outside the app, or a native side without the commands: no switch.
    for (const answers of [null, { list_upload_jobs: () => [], get_upload_preferences: () => ({ autoUpload: true }) }]) {
      resetEdges();
      if (answers) installFakeBridge(answers);
      dialog = createUploadsDialog();
      dialog.open();
      await vi.advanceTimersByTimeAsync(0);
      expect(dialog.getState().startAtLogin).toBeNull();
      await dialog.setStartAtLogin(true);
      expect(dialog.getState().startAtLogin).toBeNull();
      dialog.close();
    }
  });

  it("a failed preference keeps the switch where it was", async () => {
    fakeQueue([], { prefsFail: true });
    dialog = createUploadsDialog();
    dialog.open();
    await vi.advanceTimersByTimeAsync(0);
    await dialog.setAutoUpload(false);
    expect(dialog.getState().autoUpload).toBe(true);
  });
});

describe("cooling reminder", () => {
  it("counts down from 5, OK only afterwards; the ticked box is remembered", async () => {
    cooling = createCoolingReminder(true);
    expect(coolingLine(cooling.getState().seconds)).toBe("Please read — OK in 5s");
    cooling.setDontShowAgain(true);
    await vi.advanceTimersByTimeAsync(4000);
    cooling.dismiss();
    expect(cooling.getState()).toMatchObject({ shown: true, seconds: 1 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(coolingLine(cooling.getState().seconds)).toBe("You can dismiss this when ready.");
    cooling.dismiss();
    expect(cooling.getState().shown).toBe(false);
    expect(localStorage.getItem(KEYS.coolingFanDismissed)).toBe("1");
    expect(createCoolingReminder(true).getState().shown).toBe(false);
  });

  it("unticked it shows again; never outside the app", async () => {
    cooling = createCoolingReminder(true);
    await vi.advanceTimersByTimeAsync(5000);
    cooling.dismiss();
    expect(localStorage.getItem(KEYS.coolingFanDismissed)).toBeNull();
    expect(createCoolingReminder(true).getState().shown).toBe(true);
    expect(createCoolingReminder(false).getState().shown).toBe(false);
  });
});

describe("main screen", () => {
  const am = { id: "am", startTime: "09:00", endTime: "13:00", hours: 4, isAnytime: false };
  const shiftView = (can: boolean) =>
    meAnswer({ shift: { hasShiftToday: true, canRecordNow: can, blockedReason: can ? null : "outside_window", message: "m", today: "2026-06-03", shifts: [am], activeShift: can ? am : null } });

  function openScreen(pending: number, meAnswers: Array<() => Response>) {
    const bridge = installFakeBridge({
      pending_upload_count: () => pending,
      is_native_recording_active: () => false,
      check_screen_permission: () => true,
      "plugin:app|version": () => "0.2.22",
      "plugin:notification|is_permission_granted": () => true,
    });
    scriptFetch({ "GET /api/desktop/me": meAnswers, "GET /api/desktop/update": () => json(200, { version: "0.2.22", downloadUrl: "x", forceUpdate: false, releaseNotes: "" }) });
    const signOut = vi.fn(async () => {});
    const confirm = vi.fn(() => false);
    screen = createMainScreen({ session: session(), me: toDesktopMe(shiftView(false)), updateSession: () => {}, signOut, confirm, backend: async () => null });
    return { bridge, signOut, confirm };
  }

  it.each([
    { pending: 2, asks: true, signsOut: false },
    { pending: 0, asks: false, signsOut: true },
  ])("sign out with $pending pending uploads", async ({ pending, asks, signsOut }) => {
    const { signOut, confirm } = openScreen(pending, [() => json(200, shiftView(false))]);
    await vi.advanceTimersByTimeAsync(0);
    expect(screen!.getState().pendingCount).toBe(pending);
    await screen!.signOut();
    expect(confirm).toHaveBeenCalledTimes(asks ? 1 : 0);
    if (asks) expect(confirm).toHaveBeenCalledWith(expect.stringContaining(SIGN_OUT_CONFIRM_TEXT));
    expect(signOut).toHaveBeenCalledTimes(signsOut ? 1 : 0);
  });

  it("notes: shift start and end, upload events while idle; events reload the pending count", async () => {
    const { bridge } = openScreen(1, [() => json(200, shiftView(false)), () => json(200, shiftView(true)), () => json(200, shiftView(false))]);
    await vi.advanceTimersByTimeAsync(0);
    const note = () => screen!.controller.getState().note;
    await screen!.account.reload(true);
    expect(note()).toBe(SHIFT_STARTED_TEXT);
    await screen!.account.reload(true);
    expect(note()).toBe(SHIFT_ENDED_TEXT);
    const countsBefore = bridge.commands().filter((c) => c === "pending_upload_count").length;
    // The note says "Uploading…" once and leaves the steps and the figure to the row: it
    // never changes with each chunk or step (each change is read out).
    const notes: string[] = [];
    const stopNotes = screen!.controller.subscribe(() => notes.at(-1) !== note() && notes.push(note()));
    for (const [status, percent] of [["creating", 0], ["uploading", 0], ["uploading", 42.6], ["uploading", 70], ["finalizing", 100], ["pending", 0]] as const)
      bridge.emit("upload://progress", job("a", status, percent));
    stopNotes();
    expect(notes).toEqual(["Uploading…"]);
    bridge.emit("upload://failed", { error: "Drive said no" });
    expect(note()).toBe("Upload failed: Drive said no");
    bridge.emit("upload://completed", null);
    expect(note()).toBe("Upload completed.");
    bridge.emit("recording://segment-queued", null);
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.commands().filter((c) => c === "pending_upload_count").length).toBe(countsBefore + 9);
    screen!.dispose();
    expect(bridge.listeners("upload://progress")).toBe(0);
    expect(bridge.listeners("recording://idle-stop")).toBe(0);
  });
  it("while its window is hidden the timer does not redraw, and the limit still stops the recording", async () => {
    // A document whose window can be hidden and shown again.
    const doc = Object.assign(new EventTarget(), { visibilityState: "visible" as "visible" | "hidden" });
    vi.stubGlobal("document", doc);
    const showWindow = (seen: boolean) => {
      doc.visibilityState = seen ? "visible" : "hidden";
      doc.dispatchEvent(new Event("visibilitychange"));
    };
    // A recording that runs on, with 4 seconds of its limit left.
    sessionStorage.setItem(KEYS.recordingStartedAt, String(Date.now() - 6000));
    sessionStorage.setItem(KEYS.recordingMaxSeconds, "10");
    sessionStorage.setItem(KEYS.recordingSessionId, "rec_9");
    let running = true;
    const bridge = installFakeBridge({
      pending_upload_count: () => 0,
      is_native_recording_active: () => running,
      stop_native_recording: () => {
        running = false;
        return { segmentsAutoQueued: true, segmentsQueued: 1 };
      },
      check_screen_permission: () => true,
      "plugin:app|version": () => "0.2.22",
      "plugin:notification|is_permission_granted": () => true,
    });
    const net = scriptFetch({
      "GET /api/desktop/me": () => json(200, shiftView(true)),
      "GET /api/desktop/update": () => json(200, { version: "0.2.22", downloadUrl: "x", forceUpdate: false, releaseNotes: "" }),
      "POST /api/desktop/recordings/session-end": () => json(200, { ok: true }),
    });
    screen = createMainScreen({ session: session(), me: toDesktopMe(shiftView(true)), updateSession: () => {}, signOut: async () => {}, backend: async () => null });
    const redraws: number[] = [];
    screen.controller.onTick((now) => redraws.push(now));
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.controller.getState().phase).toBe("recording");
    await vi.advanceTimersByTimeAsync(1000);
    expect(redraws).toHaveLength(1);

    showWindow(false);
    await vi.advanceTimersByTimeAsync(1500);
    expect(redraws).toHaveLength(1);
    showWindow(true);
    expect(redraws).toEqual([Date.now() - 1500, Date.now()]);

    showWindow(false);
    await vi.advanceTimersByTimeAsync(2000);
    expect(screen.controller.getState()).toMatchObject({ phase: "idle" });
    expect(bridge.commands()).toContain("stop_native_recording");
    expect(net.seen.filter((x) => x.path.endsWith("/session-end")).map((x) => x.body)).toEqual([{ recordingId: "rec_9", mode: "release" }]);
    expect(redraws).toHaveLength(2);
  });
});

describe("sign-out", () => {
  const idle = meAnswer({ shift: { hasShiftToday: false, canRecordNow: false, blockedReason: null, message: "m", today: "2026-12-17", shifts: [], activeShift: null } });
  const keep = (list: unknown[]) => localStorage.setItem(KEYS.unendedSessions, JSON.stringify(list));
  const kept = () => JSON.parse(localStorage.getItem(KEYS.unendedSessions) ?? "[]");
  const danas = [
    { id: "rec_1", mode: "release", owner: "usr_dana" },
    { id: "rec_2", mode: "cancel", owner: "usr_dana" },
  ];
  const lees = { id: "rec_9", mode: "release", owner: "usr_lee" };
  type Service = "up" | "down" | "busy" | "hangs" | "tokens spent";

  // A main screen whose service is down while it opens (the retry on opening fails)
  // and then as `service` says; `pending` answers the user's own uploads still to go.
  function openSigningOut(o: { pending?: () => unknown; service?: () => Service; who?: ReturnType<typeof session>; native?: Record<string, () => unknown> } = {}) {
    const who = o.who ?? session();
    beginSession(who);
    let opened = false;
    const bridge = installFakeBridge({
      pending_upload_count: o.pending ?? (() => 0),
      is_native_recording_active: () => false,
      check_screen_permission: () => true,
      "plugin:app|version": () => "0.2.22",
      "plugin:notification|is_permission_granted": () => true,
      ...o.native,
    });
    const answer = (ok: () => Response) => (ex: Exchange): Response | Promise<Response> | "hang" => {
      const now = opened ? (o.service?.() ?? "up") : "down";
      if (now === "down") return Promise.reject(new TypeError("Failed to fetch"));
      if (now === "busy") return json(503, { error: "Service unavailable" });
      if (now === "hangs") return "hang";
      if (now === "tokens spent" && ex.headers.Authorization) return json(401, { error: "Unauthorized" });
      if (now === "tokens spent") return json(401, { error: "Invalid refresh token" });
      return ok();
    };
    const net = scriptFetch({
      "GET /api/desktop/me": answer(() => json(200, idle)),
      "GET /api/desktop/update": () => json(200, { version: "0.2.22", downloadUrl: "x", forceUpdate: false, releaseNotes: "" }),
      "POST /api/desktop/recordings/session-end": answer(() => json(200, { ok: true })),
      "POST /api/desktop/auth/refresh": answer(() => json(200, { accessToken: "at-2", refreshToken: "rt-2" })),
    });
    const signOut = vi.fn(async () => {});
    const confirm = vi.fn((_text: string) => false);
    screen = createMainScreen({ session: who, me: toDesktopMe(idle), updateSession: () => {}, signOut, confirm, backend: async () => null });
    const ends = () => net.seen.filter((x) => x.path.endsWith("/session-end")).map((x) => x.body);
    const opening = vi.advanceTimersByTimeAsync(0).then(() => {
      opened = true;
    });
    return { bridge, net, ends, signOut, confirm, opening };
  }

  // Signs out, letting time run as far as the longest request may take.
  async function signOutFully() {
    let done = false;
    const p = screen!.signOut().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS + 1000);
    expect(done).toBe(true);
    await p;
  }

  it("first ends the user's kept sessions, each in its mode, and signs out without asking", async () => {
    keep([...danas, lees]);
    const { ends, signOut, confirm, opening } = openSigningOut();
    await opening;
    const before = ends().length;
    expect(kept()).toHaveLength(3); // the retry on opening found the service down
    await signOutFully();
    expect(ends().slice(before)).toEqual([
      { recordingId: "rec_1", mode: "release" },
      { recordingId: "rec_2", mode: "cancel" },
    ]);
    expect(kept()).toEqual([lees]);
    expect(confirm).not.toHaveBeenCalled();
    expect(signOut).toHaveBeenCalledOnce();
  });

  it.each<{ service: Service }>([{ service: "down" }, { service: "busy" }, { service: "hangs" }, { service: "tokens spent" }])(
    "when the service is $service, the question says the recordings stay open until the next sign-in",
    async ({ service }) => {
      keep([...danas, lees]);
      const { signOut, confirm, opening } = openSigningOut({ service: () => service });
      await opening;
      await signOutFully();
      expect(confirm.mock.calls).toEqual([["2 recordings could not be closed on the service; they will be closed when you sign in again. Sign out anyway?"]]);
      expect(signOut).not.toHaveBeenCalled();
      expect(kept()).toEqual([...danas, lees]);

      confirm.mockReturnValue(true);
      await signOutFully();
      expect(signOut).toHaveBeenCalledOnce();
      expect(kept()).toEqual([...danas, lees]);
    },
  );

  it("shows it is signing out while it ends them, and a second press joins the first", async () => {
    keep(danas);
    const { ends, signOut, confirm, opening } = openSigningOut({ service: () => "hangs" });
    await opening;
    const before = ends().length;
    const first = screen!.signOut();
    const second = screen!.signOut();
    await vi.advanceTimersByTimeAsync(1000);
    expect(screen!.getState().signingOut).toBe(true);
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS);
    await Promise.all([first, second]);
    expect(ends().slice(before)).toEqual([{ recordingId: "rec_1", mode: "release" }]);
    expect(confirm).toHaveBeenCalledOnce();
    expect(signOut).not.toHaveBeenCalled();
    expect(screen!.getState().signingOut).toBe(false);
  });

  it("a stop still finishing ends its own session; sign-out waits for it instead of ending it too", async () => {
    sessionStorage.setItem(KEYS.recordingStartedAt, String(Date.now() - 60_000));
    sessionStorage.setItem(KEYS.recordingSessionId, "rec_5");
    let running = true;
    let finishStop = () => {};
    const { bridge, ends, signOut, confirm, opening } = openSigningOut({
      native: {
        is_native_recording_active: () => running,
        stop_native_recording: () =>
          new Promise((resolve) => {
            finishStop = () => {
              running = false;
              resolve({ segmentsAutoQueued: true, segmentsQueued: 1 });
            };
          }),
      },
    });
    await opening;
    expect(screen!.controller.getState().phase).toBe("recording");
    void screen!.controller.stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(screen!.controller.getState().phase).toBe("finishing");
    const signingOut = screen!.signOut();
    await vi.advanceTimersByTimeAsync(2000);
    expect(ends()).toEqual([]);
    finishStop();
    await vi.advanceTimersByTimeAsync(0);
    await signingOut;
    expect(ends()).toEqual([{ recordingId: "rec_5", mode: "release" }]);
    expect(kept()).toEqual([]);
    expect(confirm).not.toHaveBeenCalled();
    expect(signOut).toHaveBeenCalledOnce();
    expect(bridge.commands()).toContain("stop_native_recording");
  });

  it("a session the service refuses for good is not one to wait for", async () => {
    keep(danas);
    const { signOut, confirm, opening } = openSigningOut();
    await opening;
    let first = true;
    scriptFetch({
      "POST /api/desktop/recordings/session-end": () => {
        const answer = first ? json(404, { error: "Recording not found" }) : json(200, { ok: true });
        first = false;
        return answer;
      },
    });
    await signOutFully();
    expect(kept()).toEqual([]);
    expect(confirm).not.toHaveBeenCalled();
    expect(signOut).toHaveBeenCalledOnce();
  });

  it("asks once, with every reason, and counts the user's uploads at the moment of asking", async () => {
    keep(danas);
    let pending = 0;
    const { signOut, confirm, opening } = openSigningOut({ pending: () => pending, service: () => "down" });
    await opening;
    expect(screen!.getState().pendingCount).toBe(0);
    pending = 3;
    await signOutFully();
    expect(confirm.mock.calls).toEqual([
      [
        "2 recordings could not be closed on the service; they will be closed when you sign in again.\n" +
          "3 recordings will wait on this computer and upload when you sign in again.\n" +
          "Uploads are still in progress. Sign out anyway?",
      ],
    ]);
    expect(signOut).not.toHaveBeenCalled();
  });

  it("with the count unavailable, asks about the uploads it last knew of", async () => {
    let pending: () => unknown = () => 2;
    const { confirm, opening } = openSigningOut({ pending: () => pending() });
    await opening;
    pending = () => {
      throw "queue folder unreadable";
    };
    await signOutFully();
    expect(confirm.mock.calls).toEqual([[expect.stringContaining("2 recordings will wait on this computer")]]);
    expect(confirm.mock.calls[0][0]).toContain(SIGN_OUT_CONFIRM_TEXT);
  });

  it("a user's kept sessions wait for that user: another user's screen leaves them, the user's own ends them", async () => {
    keep([...danas, lees]);
    const lee = session({ userId: "usr_lee", email: "lee@korvelle.test", firstName: "Lee", lastName: "Park", accessToken: "at-lee" });
    const asLee = openSigningOut({ who: lee });
    await asLee.opening;
    await screen!.controller.checkNative();
    await vi.advanceTimersByTimeAsync(0);
    expect(asLee.ends()).toContainEqual({ recordingId: "rec_9", mode: "release" });
    expect(asLee.ends()).not.toContainEqual(expect.objectContaining({ recordingId: "rec_1" }));
    expect(asLee.net.seen.filter((x) => x.path.endsWith("/session-end")).every((x) => x.headers.Authorization === "Bearer at-lee")).toBe(true);
    expect(kept()).toEqual(danas);
    screen!.dispose();

    const asDana = openSigningOut();
    await asDana.opening;
    await screen!.controller.checkNative();
    await vi.advanceTimersByTimeAsync(0);
    expect(kept()).toEqual([]);
  });
});
