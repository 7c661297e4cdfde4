import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Connected, invoke, type RunningApp, startSession, stopSession, waitFor, x11WindowBin, type Xvfb } from "./harness";

let xvfb: Xvfb;
let app: RunningApp;
let conn: Connected;

const windowState = () => {
  try {
    return execFileSync(x11WindowBin, ["state", "Korvelle"], { env: { ...process.env, DISPLAY: xvfb.display } })
      .toString()
      .trim();
  } catch {
    return "missing";
  }
};

beforeAll(async () => {
  ({ xvfb, app, conn } = await startSession());
});

afterAll(async () => {
  await stopSession({ xvfb, app, conn });
});

describe("Korvelle in its window", () => {
  it("shows the embedded page under its content-security policy", async () => {
    const { page } = conn;
    expect(await page.title()).toBe("Korvelle");
    expect(page.url()).toBe("korvelle://app/index.html");
    // The boot screen says "Ready." only after a command went through the real bridge.
    await page.waitForFunction(() => document.querySelector('[data-testid="boot-status"]')?.textContent === "Ready.");
    const csp = await page.evaluate(() => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute("content"));
    expect(csp).toContain("default-src 'self'");
    expect(csp).toContain("script-src 'self'");
    expect(csp).not.toContain("%KORVELLE_CSP%");
    // Inline scripts and connections to hosts outside the policy are refused by the engine.
    const refused = await page.evaluate(async () => {
      const w = window as unknown as { inlineRan?: boolean };
      const s = document.createElement("script");
      s.textContent = "window.inlineRan = true";
      document.body.appendChild(s);
      let fetchRefused = false;
      try {
        await fetch("https://refused.invalid/");
      } catch {
        fetchRefused = true;
      }
      return { inlineRan: w.inlineRan === true, fetchRefused };
    });
    expect(refused).toEqual({ inlineRan: false, fetchRefused: true });
  });

  it("answers synchronous commands through the bridge", async () => {
    const { page } = conn;
    expect(await invoke(page, "get_recording_preset")).toEqual({
      ok: true,
      value: { codec: "libx264", container: "mp4", crf: 28, fps: 5, height: 720, id: "korvelle-efficient", segmentTimeSeconds: 3600, width: 1280 },
    });
    const session = { accessToken: "at-e2e", refreshToken: "rt-e2e", expiresAt: null, email: "ana@example.com", userId: "u1", profileId: null, firstName: "Ana", lastName: null };
    expect(await invoke(page, "store_desktop_session", { apiBase: "http://127.0.0.1:3000", session })).toEqual({ ok: true, value: null });
    expect(await invoke(page, "load_desktop_session")).toEqual({ ok: true, value: session });
    const stored = readFileSync(join(app.dataHome, "data", "app.korvelle.desktop", "desktop-session.json"), "utf8");
    expect(JSON.parse(stored)).toEqual(session);
    expect(await invoke(page, "get_Recording_preset")).toEqual({ ok: false, value: "command get_Recording_preset not found" });
    expect(await invoke(page, "set_upload_preferences", {})).toEqual({
      ok: false,
      value: "invalid args `autoUpload` for command `set_upload_preferences`: command set_upload_preferences missing required key autoUpload",
    });
    expect(await invoke(page, "plugin:app|version")).toEqual({ ok: true, value: "0.2.22" });
  });

  it("answers asynchronous commands later, matched to their call", async () => {
    const { page } = conn;
    const [a, b] = await page.evaluate(async () => {
      const bridge = (window as unknown as { __KORVELLE__: { invoke(c: string, a?: unknown): Promise<unknown> } }).__KORVELLE__;
      const settle = (p: Promise<unknown>) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, v: e }));
      return Promise.all([settle(bridge.invoke("check_screen_permission")), settle(bridge.invoke("get_upload_preferences"))]);
    });
    expect(b).toEqual({ ok: true, v: { autoUpload: true } });
    expect(a).toEqual({ ok: true, v: true }); // X11 needs no screen-recording permission
  });

  it("delivers events emitted by the native side to the page", async () => {
    const { page } = conn;
    const clip = join(app.dataHome, "clip.mp4");
    writeFileSync(clip, Buffer.alloc(4096, 7));
    expect(await invoke(page, "clear_upload_session")).toEqual({ ok: true, value: null });
    // With no sign-in session, the upload worker announces that it cannot work.
    const heard = page.evaluate(
      () =>
        new Promise((resolve) => {
          const bridge = (window as unknown as { __KORVELLE__: { listen(e: string, h: (p: unknown) => void): () => void } }).__KORVELLE__;
          const stop = bridge.listen("upload://error", (payload) => {
            stop();
            resolve(payload);
          });
        }),
    );
    const queued = await invoke(page, "enqueue_upload_job", { path: clip, durationSeconds: 12, startedAt: "2026-12-15T09:00:00", endedAt: "2026-12-15T09:00:12" });
    expect(queued.ok).toBe(true);
    expect((queued.value as { status: string }).status).toBe("pending");
    expect(await heard).toBe("Sign in to upload recordings.");
    expect(existsSync(clip)).toBe(false); // moved into the queue
    expect(await invoke(page, "pending_upload_count")).toEqual({ ok: true, value: 1 });
  });

  it("hides the main window on close and keeps running", async () => {
    const { page } = conn;
    expect(windowState()).toBe("viewable");
    execFileSync(x11WindowBin, ["close", "Korvelle"], { env: { ...process.env, DISPLAY: xvfb.display } });
    await waitFor("the window to hide", () => windowState() === "unmapped" || undefined);
    expect(app.proc.exitCode).toBeNull();
    expect(await invoke(page, "is_native_recording_active")).toEqual({ ok: true, value: false });
    expect(await invoke(page, "show_app_window")).toEqual({ ok: true, value: null });
    await waitFor("the window to come back", () => windowState() === "viewable" || undefined);
  });

  it("quits cleanly with status 0 on SIGTERM", async () => {
    await conn.close();
    app.proc.kill("SIGTERM");
    const result = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r("still running"), 20_000))]);
    expect(result).toEqual({ code: 0, signal: null });
  });
});
