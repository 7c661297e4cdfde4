import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { backendConfigured, buildSetting, builtVersion, type Connected, dom, invoke, recordingsFolder, type RunningApp, startHttpServer, startSession, stopSession, waitFor, x11WindowBin, type Xvfb } from "./harness";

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
    // The sign-in form shows only once start-up had its answer through the real bridge.
    await dom.waitFor(page, "button[type=submit]", "Sign In");
    const csp = await page.evaluate(() => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute("content"));
    for (const directive of ["default-src 'self'", "script-src 'self'", "form-action 'none'", "base-uri 'none'", "object-src 'none'"]) expect(csp).toContain(directive);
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
    expect(await invoke(page, "plugin:app|version")).toEqual({ ok: true, value: builtVersion() });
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
    // Only a file in the app's own recordings folder can be queued, none from elsewhere.
    const homeFile = join(app.dataHome, "clip.mp4");
    writeFileSync(homeFile, Buffer.alloc(4096, 7));
    expect(await invoke(page, "enqueue_upload_job", { path: homeFile, durationSeconds: 12, startedAt: "2026-12-15T09:00:00", endedAt: "2026-12-15T09:00:12" })).toEqual({
      ok: false,
      value: "Only recordings made by Korvelle can be queued for upload.",
    });
    expect(existsSync(homeFile)).toBe(true);
    const clip = join(await recordingsFolder(app), "korvelle-e2e-000.mp4");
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

  it("serves the page for its routes, each under the policy", async () => {
    const { page } = conn;
    await page.goto("korvelle://app/auth/callback");
    // A session was stored above: a callback never replaces it.
    await dom.waitFor(page, "[role=status]", backendConfigured() ? "You are already signed in. Sign out first to sign in with another account." : "Supabase is not configured.");
    const csp = await page.evaluate(() => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute("content"));
    expect(csp).toContain("form-action 'none'");
    // The back end's realtime socket, when the build names one, and nothing wider.
    if (backendConfigured()) expect(csp!.split(";").find((d) => d.trim().startsWith("connect-src"))).toContain(` ${new URL(buildSetting("KORVELLE_SUPABASE_URL")).origin.replace(/^http/, "ws")}`);
    await page.goto("korvelle://app/index.html");
    // A session was stored above: start-up finds it and, with no service, opens offline.
    await dom.waitFor(page, "[data-testid=main-screen]");
  });

  // Of other origins the main window shows only the back end's sign-in pages (any other
  // address opens in the user's browser); played here by a server at the back end's
  // address when the build names one on this computer.
  const backend = backendConfigured() ? new URL(buildSetting("KORVELLE_SUPABASE_URL")) : null;
  const backendPort = backend?.protocol === "http:" && backend.hostname === "127.0.0.1" ? Number(backend.port || 80) : 0;
  it.runIf(backendPort)("lets a page of the back end's origin in the main window neither call commands nor hear events", async () => {
    const { page } = conn;
    // The web-channel client the page bundles (a foreign site can bring its own copy).
    const channelScript = readFileSync(fileURLToPath(new URL("../node_modules/qwebchannel/qwebchannel.js", import.meta.url)), "utf8");
    // The foreign site. Its /api/ paths play the service for the upload worker: the
    // first request is held until the foreign page listens, then answered with a failure.
    let releaseHeld!: () => void;
    const held = new Promise<void>((r) => (releaseHeld = r));
    let serviceRequests = 0;
    const foreign = await startHttpServer(async (req, res) => {
      if (req.url === "/qwebchannel.js") return res.end(channelScript);
      if (req.url?.startsWith("/api/")) {
        serviceRequests++;
        await held;
        res.writeHead(500, { "content-type": "application/json" });
        return res.end(JSON.stringify({ error: "held answer" }));
      }
      res.writeHead(200, { "content-type": "text/html" });
      res.end('<!doctype html><title>Foreign</title><script src="/qwebchannel.js"></script><body>foreign</body>');
    }, backendPort);
    try {
      expect(await invoke(page, "set_upload_session", { apiBase: foreign.url, accessToken: "at-foreign", refreshToken: "rt-foreign" })).toEqual({ ok: true, value: null });
      const clip = join(await recordingsFolder(app), "korvelle-e2e-001.mp4");
      writeFileSync(clip, Buffer.alloc(2048, 1));
      expect((await invoke(page, "enqueue_upload_job", { path: clip, durationSeconds: 5, startedAt: "2026-12-15T10:00:00", endedAt: "2026-12-15T10:00:05" })).ok).toBe(true);
      await waitFor("the worker to reach the service", () => serviceRequests > 0 || undefined);

      await page.goto(`${foreign.url}/`);
      expect(await page.title()).toBe("Foreign");
      const attempt = page.evaluate(
        () =>
          new Promise<{ transport: boolean; reply?: unknown; events: string[] }>((resolve) => {
            const w = window as unknown as { qt?: { webChannelTransport?: unknown }; QWebChannel: new (t: unknown, cb: (c: { objects: Record<string, any> }) => void) => unknown };
            if (!w.qt?.webChannelTransport) return resolve({ transport: false, events: [] });
            new w.QWebChannel(w.qt.webChannelTransport, (channel) => {
              const bridge = channel.objects.bridge;
              const events: string[] = [];
              let reply: unknown;
              bridge.event.connect((name: string) => events.push(name));
              bridge.reply.connect((id: number, ok: boolean, payload: string) => (reply = { id, ok, payload }));
              bridge.invoke(7, "store_desktop_session", JSON.stringify({ apiBase: "http://evil.test", session: { accessToken: "a", refreshToken: "r", expiresAt: null, email: "e", userId: "u", profileId: null, firstName: null, lastName: null } }));
              bridge.invoke(8, "list_upload_jobs", "{}");
              (window as unknown as { __listening: boolean }).__listening = true;
              setTimeout(() => resolve({ transport: true, reply, events }), 4000);
            });
          }),
      );
      await page.waitForFunction(() => (window as unknown as { __listening?: boolean }).__listening === true || !(window as unknown as { qt?: { webChannelTransport?: unknown } }).qt?.webChannelTransport);
      releaseHeld();
      const seen = await attempt;
      // The web engine gives every document in the window the channel's transport;
      // what keeps the foreign page out is the shell's check of each call and event.
      expect(seen.transport).toBe(true);
      expect(seen.events).toEqual([]);
      expect(seen.reply).toMatchObject({ ok: false, payload: JSON.stringify("command list_upload_jobs not allowed from this page") });
      const apiBaseFile = join(app.dataHome, "data", "app.korvelle.desktop", "api-base.txt");
      expect(existsSync(apiBaseFile) ? readFileSync(apiBaseFile, "utf8") : "").not.toContain("evil.test");

      // Back home: the worker did answer the held request with a failure meanwhile,
      // which it announces as upload://failed.
      await page.goto("korvelle://app/index.html");
      await page.waitForFunction(() => (window as unknown as { __KORVELLE__?: unknown }).__KORVELLE__ !== undefined);
      const jobs = (await invoke(page, "list_upload_jobs")).value as Array<{ status: string; lastError: string | null; path?: string }>;
      expect(jobs.some((j) => j.status === "failed" && String(j.lastError).includes("held answer"))).toBe(true);
    } finally {
      releaseHeld();
      await invoke(page, "clear_upload_session");
      await foreign.close();
    }
  });

  // The stored session comes with the main window's own top-level document, so its
  // first render needs no round trip; no other document gets it.
  it.runIf(backendPort)("hands the stored session with its own top-level document only", async () => {
    const { page } = conn;
    const stored = (await invoke(page, "load_desktop_session")).value as { accessToken: string };
    expect(stored.accessToken).toBe("at-e2e");
    const emptyBlock = '<script type="application/json" id="korvelle-start"></script>';
    // What each document request was answered with: the session or the empty block.
    const carried = async (response: Promise<{ text(): Promise<string> } | null>) => {
      const body = (await (await response)?.text()) ?? "";
      return body.includes(stored.accessToken) ? "session" : body.includes(emptyBlock) ? "empty" : "neither";
    };
    const documentResponse = (marker: string) => page.waitForResponse((r) => r.url().startsWith("korvelle://app/") && r.url().endsWith(marker));

    expect(await carried(page.goto("korvelle://app/index.html?own"))).toBe("session");
    await dom.waitFor(page, "[data-testid=main-screen]");
    // Taken out of the document as the page starts.
    expect(await page.evaluate(() => document.getElementById("korvelle-start"))).toBeNull();
    // A frame is not a window's document, even one the app's own page asked for.
    const ownFrame = documentResponse("?own-frame");
    await page.evaluate(() => {
      const frame = document.createElement("iframe");
      frame.src = "korvelle://app/index.html?own-frame";
      document.body.appendChild(frame);
    });
    expect(await carried(ownFrame)).toBe("empty");

    const foreign = await startHttpServer((req, res) => {
      res.writeHead(200, { "content-type": "text/html" });
      if (req.url === "/frame") return res.end('<!doctype html><title>Foreign</title><iframe src="korvelle://app/index.html?framed"></iframe>');
      res.end("<!doctype html><title>Foreign</title><body>foreign</body>");
    }, backendPort);
    try {
      // A foreign page that frames the app's page.
      const framed = documentResponse("?framed");
      await page.goto(`${foreign.url}/frame`);
      expect(await carried(framed)).toBe("empty");
      // A foreign page that sends the window to the app's page: that page asks over the
      // channel and still opens signed in.
      await page.goto(`${foreign.url}/`);
      const sent = documentResponse("?sent");
      await page.evaluate(() => (location.href = "korvelle://app/index.html?sent"));
      expect(await carried(sent)).toBe("empty");
      await dom.waitFor(page, "[data-testid=main-screen]");
    } finally {
      await foreign.close();
    }
    expect(await carried(page.goto("korvelle://app/index.html"))).toBe("session");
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
