import { beforeEach, describe, expect, it } from "vitest";
import { projectVersion } from "../vite.config";
import * as commands from "../src/bridge/commands";
import { asSession, clearSession, loadSession, patchSessionProfileId, saveSession } from "../src/bridge/session_store";
import { KEYS, clearRecordingKeys } from "../src/bridge/storage";
import { installFakeBridge, nativeSessionFile, resetEdges, session } from "./fakes";

beforeEach(resetEdges);

describe("session record", () => {
  it.each([
    ["complete", session(), true],
    ["only the three required fields", { accessToken: "a", refreshToken: "r", email: "e@x.test" }, true],
    ["empty email", session({ email: "" }), false],
    ["missing refresh token", session({ refreshToken: undefined }), false],
    ["empty access token", session({ accessToken: "" }), false],
    ["email of the wrong type", session({ email: 7 }), false],
    ["null", null, false],
    ["a text", "at-1", false],
  ])("%s → session: %s", (_name, value, isSession) => {
    expect(asSession(value) !== null).toBe(isSession);
  });

  it("reads absent optional fields as null", () => {
    expect(asSession({ accessToken: "a", refreshToken: "r", email: "e@x.test" })).toEqual({
      accessToken: "a", refreshToken: "r", email: "e@x.test", expiresAt: null, userId: "", profileId: null, firstName: null, lastName: null,
    });
  });
});

describe("session store inside the shell", () => {
  it("saves to the settings file, then hands the same base and tokens to the upload worker", async () => {
    const native = nativeSessionFile();
    const bridge = installFakeBridge(native.answers);
    await saveSession(session({ firstName: undefined }));
    expect(bridge.commands()).toEqual(["store_desktop_session", "set_upload_session"]);
    const [store, upload] = bridge.calls;
    expect(store.args.apiBase).toBe("http://127.0.0.1:3000");
    expect(upload.args).toEqual({ apiBase: store.args.apiBase, userId: "usr_dana", accessToken: "at-1", refreshToken: "rt-1" });
    // Every key of the settings record is sent, absent ones as null.
    expect(Object.keys(store.args.session as object)).toEqual(["accessToken", "refreshToken", "expiresAt", "email", "userId", "profileId", "firstName", "lastName"]);
    expect((store.args.session as { firstName: unknown }).firstName).toBeNull();
    expect(localStorage.length).toBe(0);
  });

  it("does not hand tokens to the worker when the settings file cannot be written", async () => {
    const bridge = installFakeBridge({ store_desktop_session: () => { throw "Permission denied (os error 13)"; }, set_upload_session: () => null });
    await expect(saveSession(session())).rejects.toBe("Permission denied (os error 13)");
    expect(bridge.commands()).toEqual(["store_desktop_session"]);
  });

  it("never consults browser storage, and reads a failed load as no session", async () => {
    localStorage.setItem(KEYS.session, JSON.stringify(session()));
    installFakeBridge({ load_desktop_session: () => { throw "unreadable"; } });
    expect(await loadSession()).toBeNull();
    installFakeBridge({ load_desktop_session: () => session({ email: "" }) });
    expect(await loadSession()).toBeNull();
  });

  it("patches the profile id only when it differs", async () => {
    const native = nativeSessionFile(session());
    const bridge = installFakeBridge(native.answers);
    await patchSessionProfileId("prof_dana");
    expect(bridge.commands()).toEqual(["load_desktop_session"]);
    await patchSessionProfileId("prof_other");
    expect(bridge.commands()).toEqual(["load_desktop_session", "load_desktop_session", "store_desktop_session", "set_upload_session"]);
    expect((native.file.session as { profileId: string }).profileId).toBe("prof_other");
  });

  it("goes on with sign-out when clearing the settings file fails", async () => {
    const bridge = installFakeBridge({ clear_desktop_session: () => { throw "Device or resource busy"; } });
    await expect(clearSession()).resolves.toBeUndefined();
    expect(bridge.commands()).toEqual(["clear_desktop_session"]);
  });
});

describe("session store outside the shell", () => {
  it("keeps the record in local storage", async () => {
    expect(await loadSession()).toBeNull();
    await saveSession(session());
    expect(JSON.parse(localStorage.getItem(KEYS.session)!)).toEqual(session());
    expect(await loadSession()).toEqual(session());
    await clearSession();
    expect(localStorage.getItem(KEYS.session)).toBeNull();
  });

  it("treats unreadable JSON as no session", async () => {
    localStorage.setItem(KEYS.session, "{not json");
    expect(await loadSession()).toBeNull();
  });
});

describe("page storage", () => {
  it("clears the three recording keys together and nothing else", () => {
    for (const k of [KEYS.recordingStartedAt, KEYS.recordingMaxSeconds, KEYS.recordingSessionId, KEYS.recordingPreset]) sessionStorage.setItem(k, "1");
    clearRecordingKeys();
    expect(sessionStorage.length).toBe(1);
    expect(sessionStorage.getItem(KEYS.recordingPreset)).toBe("1");
  });
});

describe("commands outside the shell", () => {
  it("answers what a browser session needs and refuses the rest", async () => {
    expect(await commands.pendingUploadCount()).toBe(0);
    expect(await commands.listUploadJobs()).toEqual([]);
    expect(await commands.getUploadPreferences()).toEqual({ autoUpload: true });
    expect(await commands.startAllReadyUploads()).toBe(0);
    expect(await commands.checkScreenPermission()).toBe(true);
    expect(await commands.isNativeRecordingActive()).toBe(false);
    expect(await commands.appVersion()).toBe(projectVersion());
    await expect(commands.setUploadPreferences(false)).rejects.toThrow();
    await expect(commands.retryUploadJob("j1")).rejects.toThrow();
    expect(commands.listen("upload://completed", () => {})).toBeTypeOf("function");
  });

  it("inside the shell turns failed permission and activity questions into false", async () => {
    installFakeBridge({ check_screen_permission: () => { throw "no"; }, is_native_recording_active: () => { throw "poisoned lock: another task failed inside"; } });
    expect(await commands.checkScreenPermission()).toBe(false);
    expect(await commands.isNativeRecordingActive()).toBe(false);
  });

  it("subscribes only to the upload events asked for, and ends them together", () => {
    const bridge = installFakeBridge();
    const seen: unknown[] = [];
    const stop = commands.listenUploadEvents({ progress: (j) => seen.push(j.id), failed: (p) => seen.push(p.error) });
    expect([bridge.listeners("upload://progress"), bridge.listeners("upload://completed"), bridge.listeners("upload://failed")]).toEqual([1, 0, 1]);
    bridge.emit("upload://progress", { id: "j1", percent: 3 });
    bridge.emit("upload://failed", { error: "Drive is full." });
    stop();
    bridge.emit("upload://progress", { id: "j2" });
    expect(seen).toEqual(["j1", "Drive is full."]);
    expect(bridge.listeners("upload://progress") + bridge.listeners("upload://failed")).toBe(0);
  });

  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "mac"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "mac"],
  ])("platform of %s is %s", (ua, name) => {
    expect(commands.platformName(ua)).toBe(name);
  });

  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "mac"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) QtWebEngine/6.4.2 Chrome/102.0.5005.177", "linux"],
    ["Mozilla/5.0 (Linux; Android 13)", "mac"],
  ])("permission texts for %s are %s's", (ua, name) => {
    expect(commands.permissionPlatform(ua)).toBe(name);
  });
});
