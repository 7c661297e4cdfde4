// Starts the real Korvelle under a private Xvfb and connects Playwright to its page
// over the DevTools protocol.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createServer as createHttpServer, type Server } from "node:http";
import { createServer, type AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { createServer as createViteServer } from "vite";
import { WebSocket, WebSocketServer } from "ws";

export const root = resolve(__dirname, "../..");
export const buildDir = process.env.KORVELLE_BUILD_DIR ?? join(root, "build");
export const korvelleBin = join(buildDir, "korvelle");
export const x11WindowBin = join(buildDir, "x11-window");

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function freePort(): Promise<number> {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.once("error", rej);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address() as AddressInfo;
      srv.close(() => res(port));
    });
  });
}

// Thrown by a probe when waiting longer cannot help (the program it waits on has ended).
export class GiveUp extends Error {}

export async function waitFor<T>(what: string, probe: () => Promise<T | undefined> | T | undefined, timeoutMs = 30_000): Promise<T> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      const v = await probe();
      if (v !== undefined && v !== false) return v as T;
    } catch (e) {
      if (e instanceof GiveUp) throw e;
      // not yet
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A build setting from the build folder's CMake cache ("" when unset).
export function buildSetting(name: string): string {
  try {
    const cache = readFileSync(join(buildDir, "CMakeCache.txt"), "utf8");
    return new RegExp(`^${name}:[A-Z]+=(.*)$`, "m").exec(cache)?.[1] ?? "";
  } catch {
    return "";
  }
}

// The version the build gave the app and its page (the CMake project version).
export function builtVersion(): string {
  const version = buildSetting("CMAKE_PROJECT_VERSION");
  if (!version) throw new Error(`no project version in ${join(buildDir, "CMakeCache.txt")}`);
  return version;
}

// True when the page was built with a sign-in back end (address and key).
export const backendConfigured = () => buildSetting("KORVELLE_SUPABASE_URL") !== "" && buildSetting("KORVELLE_SUPABASE_ANON_KEY") !== "";

export interface Xvfb {
  display: string;
  stop(): void;
}

// A private X server (one X screen per size given); -displayfd picks a free display
// number and reports it. Its screen saver never starts by itself and DPMS is off: an
// idle X server blanks after ten minutes, which stops a recording, and a long soak
// would end there. Tests that want the saver force it on (xset s activate).
export async function startXvfb(screens = ["1280x800x24"]): Promise<Xvfb> {
  const args = ["-displayfd", "3", ...screens.flatMap((size, i) => ["-screen", String(i), size]), "-nolisten", "tcp", "-s", "0", "-dpms"];
  const proc = spawn("Xvfb", args, {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const display = await new Promise<string>((res, rej) => {
    let text = "";
    const pipe = proc.stdio[3] as NodeJS.ReadableStream;
    pipe.on("data", (d) => {
      text += d.toString();
      if (text.includes("\n")) res(`:${text.trim()}`);
    });
    proc.once("exit", (code) => rej(new Error(`Xvfb exited (${code})`)));
  });
  return { display, stop: () => proc.kill("SIGTERM") };
}

export interface RunningApp {
  proc: ChildProcess;
  dataHome: string;
  display: string;
  stderr: () => string;
  exited: Promise<{ code: number | null; signal: NodeJS.Signals | null }>;
  debugPort: number;
}

// A desktop other than a bare X server (the Wayland one of wayland_desktop.ts): what an
// app started on it needs in its environment (display, session bus, runtime folder,
// session type).
export interface AppDesktop {
  env: Record<string, string>;
}

// `bin` is the program to run (the shipped one by default); `env` adds to (or, with
// undefined, removes from) its environment. The app gets no session bus unless one is
// given here, and runs on the X `display` as in an X11 session unless a `desktop` is
// given, whose environment it then gets.
export async function startApp(
  display: string,
  dataHome?: string,
  opts: { bin?: string; env?: NodeJS.ProcessEnv; desktop?: AppDesktop } = {},
): Promise<RunningApp> {
  const home = dataHome ?? mkdtempSync(join(tmpdir(), "korvelle-e2e-"));
  const debugPort = await freePort();
  // A temporary folder of the app's own, so a test finds the private recordings folder.
  mkdirSync(join(home, "tmp"), { recursive: true });
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    TMPDIR: join(home, "tmp"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_RUNTIME_DIR: undefined,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
    DBUS_SESSION_BUS_ADDRESS: "disabled:", // no session bus, and none started on demand
    // Nothing of the session the tests were started from.
    WAYLAND_DISPLAY: undefined,
    XDG_SESSION_TYPE: undefined,
    ...opts.desktop?.env,
    ...opts.env,
  };
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = "1";
  for (const key of Object.keys(env)) if (env[key] === undefined) delete env[key];
  const proc = spawn(opts.bin ?? korvelleBin, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  proc.stderr!.on("data", (d) => (err += d.toString()));
  const exited = new Promise<{ code: number | null; signal: NodeJS.Signals | null }>((res) =>
    proc.once("exit", (code, signal) => res({ code, signal })),
  );
  return { proc, dataHome: home, display: env.DISPLAY!, stderr: () => err, exited, debugPort };
}

// Qt 6.4's engine rejects Browser.setDownloadBehavior, which Playwright sends on
// connect; this proxy answers that one call itself and passes everything else on.
async function startCdpProxy(upstreamUrl: string): Promise<{ url: string; close(): void }> {
  const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  await new Promise<void>((r) => server.once("listening", () => r()));
  server.on("connection", (client) => {
    const upstream = new WebSocket(upstreamUrl, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });
    const queued: string[] = [];
    upstream.on("open", () => queued.splice(0).forEach((m) => upstream.send(m)));
    upstream.on("message", (data) => client.readyState === WebSocket.OPEN && client.send(data.toString()));
    upstream.on("close", () => client.close());
    upstream.on("error", () => client.close());
    client.on("message", (data) => {
      const text = data.toString();
      const msg = JSON.parse(text);
      if (msg.method === "Browser.setDownloadBehavior") {
        client.send(JSON.stringify({ id: msg.id, result: {}, ...(msg.sessionId ? { sessionId: msg.sessionId } : {}) }));
        return;
      }
      if (upstream.readyState === WebSocket.OPEN) upstream.send(text);
      else queued.push(text);
    });
    client.on("close", () => upstream.close());
  });
  const { port } = server.address() as AddressInfo;
  return { url: `ws://127.0.0.1:${port}/`, close: () => server.close() };
}

// The app's private recordings folder (it makes one at start-up), where a test puts a
// file the page may queue: the app queues nothing from anywhere else.
export async function recordingsFolder(app: RunningApp): Promise<string> {
  const tmp = join(app.dataHome, "tmp");
  const name = await waitFor("the recordings folder", () => readdirSync(tmp).find((n) => n.startsWith("korvelle-recordings-")));
  return join(tmp, name);
}

export interface Connected {
  browser: Browser;
  page: Page;
  close(): Promise<void>;
}

// Connects to the running app and returns its main page once the bridge is up.
export async function connect(app: RunningApp): Promise<Connected> {
  const version = await waitFor("the DevTools endpoint", async () => {
    if (app.proc.exitCode !== null || app.proc.signalCode !== null)
      throw new GiveUp(`korvelle exited early (${app.proc.exitCode ?? app.proc.signalCode}):\n${app.stderr()}`);
    const r = await fetch(`http://127.0.0.1:${app.debugPort}/json/version`);
    return r.ok ? ((await r.json()) as { webSocketDebuggerUrl: string }) : undefined;
  }).catch((e: Error) => {
    throw e instanceof GiveUp ? e : new Error(`${e.message}; korvelle's standard error so far:\n${app.stderr()}`);
  });
  const proxy = await startCdpProxy(version.webSocketDebuggerUrl);
  const browser = await chromium.connectOverCDP(proxy.url);
  const page = await waitFor("the main page", () =>
    browser
      .contexts()
      .flatMap((c) => c.pages())
      .find((p) => p.url().endsWith("/index.html")),
  );
  await page.waitForFunction(() => (window as unknown as { __KORVELLE__?: unknown }).__KORVELLE__ !== undefined);
  return {
    browser,
    page,
    close: async () => {
      await browser.close().catch(() => {});
      proxy.close();
    },
  };
}

// Resolves with the payload of the next `event` the page hears.
export function nextEvent(page: Page, event: string): Promise<unknown> {
  return page.evaluate(
    (name) =>
      new Promise((resolve) => {
        const bridge = (window as unknown as { __KORVELLE__: { listen(e: string, h: (p: unknown) => void): () => void } }).__KORVELLE__;
        const stop = bridge.listen(name, (payload) => {
          stop();
          resolve(payload);
        });
      }),
    event,
  );
}

// Calls a native command from inside the page; answers {ok, value}.
export async function invoke(page: Page, command: string, args: Record<string, unknown> = {}) {
  return page.evaluate(
    async ([c, a]) => {
      const bridge = (window as unknown as { __KORVELLE__: { invoke(c: string, a: unknown): Promise<unknown> } }).__KORVELLE__;
      try {
        return { ok: true, value: await bridge.invoke(c as string, a) };
      } catch (e) {
        return { ok: false, value: e };
      }
    },
    [command, args] as const,
  );
}

// Waits until the queue on disk holds nothing, for this account or any other, and the page's
// badge is gone. The badge alone says too little: right after a sign-in or a stop it is
// absent until the page has heard the count.
export function waitUploadQueueEmpty(page: Page, what: string, timeoutMs: number) {
  return waitFor(what, async () => {
    const mine = (await invoke(page, "list_upload_jobs")) as { ok: boolean; value: unknown[] };
    const others = (await invoke(page, "other_accounts_upload_count")) as { ok: boolean; value: number };
    const badge = await dom.text(page, "[data-testid=pending-badge]");
    return mine.ok && mine.value.length === 0 && others.ok && others.value === 0 && badge === null ? true : undefined;
  }, timeoutMs);
}

export function removeHome(app: RunningApp) {
  rmSync(app.dataHome, { recursive: true, force: true });
}

export interface Session {
  xvfb: Xvfb;
  app: RunningApp;
  conn: Connected;
}

// A private display with the app on it and Playwright connected to its main page.
export async function startSession(extraEnv: NodeJS.ProcessEnv = {}): Promise<Session> {
  const xvfb = await startXvfb();
  const app = await startApp(xvfb.display, undefined, { env: extraEnv });
  return { xvfb, app, conn: await connect(app) };
}

// The app on a desktop the test started (no Xvfb), with Playwright connected to its main
// page; `stopSession` undoes it and leaves the desktop running.
export async function startSessionOn(desktop: AppDesktop, extraEnv: NodeJS.ProcessEnv = {}): Promise<Omit<Session, "xvfb">> {
  const app = await startApp(desktop.env.DISPLAY, undefined, { env: extraEnv, desktop });
  return { app, conn: await connect(app) };
}

// Undoes whatever part of `startSession` happened, and stops and removes a service
// stand-in the test started too; safe on a half-started session.
export async function stopSession(s: Partial<Session> & { service?: Devservice }) {
  await s.conn?.close();
  if (s.app && s.app.proc.exitCode === null) s.app.proc.kill("SIGKILL");
  if (s.app) removeHome(s.app);
  await s.service?.stop();
  s.service?.remove();
  s.xvfb?.stop();
}

export interface Devservice {
  base: string;
  port: number;
  dataDir: string;
  proc: ChildProcess;
  // POSTs a JSON body to one of its /__control endpoints and answers the reply's JSON;
  // a refusal throws.
  control(path: string, body: unknown): Promise<unknown>;
  // GETs one of its /__inspect endpoints.
  inspect<T>(path: string): Promise<T>;
  stop(): Promise<void>;
  remove(): void;
}

// How many of the account's live channels (shifts and quota) are joined on the stand-in.
export async function channelsJoined(service: Devservice, profileId = "prof_dana"): Promise<number> {
  const r = await service.inspect<{ channels: Array<{ topic: string }> }>("/__inspect/realtime");
  return r.channels.filter((c) => new RegExp(`realtime:desktop-(shifts|quota):${profileId}`).test(c.topic)).length;
}

// The local service stand-in with the sample accounts, on `port` (0: any free port).
// A data folder given again keeps accounts, tokens and uploads across restarts.
export async function startDevservice(port = 0, dataDir?: string, extraArgs: string[] = []): Promise<Devservice> {
  const dir = dataDir ?? mkdtempSync(join(tmpdir(), "korvelle-devservice-"));
  const seed = join(root, "devservice", "seed.sample.json");
  const proc = spawn(join(buildDir, "devservice", "korvelle-devservice"), ["--port", String(port), "--data-dir", dir, "--seed", seed, ...extraArgs], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const exited = new Promise<void>((r) => proc.once("exit", () => r()));
  const base = await new Promise<string>((res, rej) => {
    let out = "";
    proc.stdout!.on("data", (d) => {
      out += d.toString();
      const line = out.split("\n")[0];
      if (out.includes("\n")) res(line.slice(line.indexOf("http://")).trim());
    });
    proc.once("exit", (code) => rej(new Error(`korvelle-devservice exited (${code})`)));
    proc.once("error", rej);
  });
  return {
    base,
    port: Number(base.slice(base.lastIndexOf(":") + 1)),
    dataDir: dir,
    proc,
    control: async (path, body) => {
      const r = await fetch(`${base}${path}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
      if (!r.ok) throw new Error(`${path}: ${r.status} ${await r.text()}`);
      return r.json();
    },
    inspect: async <T>(path: string) => (await (await fetch(`${base}${path}`)).json()) as T,
    // It may wait for clients' idle keep-alive connections before it ends; its state is
    // on disk after every change, so after a short grace it is killed.
    stop: async () => {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
      const grace = setTimeout(() => proc.kill("SIGKILL"), 2000);
      await exited;
      clearTimeout(grace);
    },
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

// The stand-in on the app's built-in service address (the build's KORVELLE_API_BASE), for
// tests of the app itself; scripts/test runs them in a private network namespace, where
// that address is theirs alone.
export async function startBuiltInDevservice(dataDir?: string, extraArgs: string[] = []): Promise<Devservice> {
  const port = Number(new URL(buildSetting("KORVELLE_API_BASE") || "http://127.0.0.1:3000").port || 80);
  try {
    return await startDevservice(port, dataDir, extraArgs);
  } catch (e) {
    throw new Error(`the service stand-in cannot listen on the app's built-in address (busy?); scripts/test runs these tests in a private network namespace: ${e}`);
  }
}

// The public key of the stand-in's sign-in back end, made from the secret in its data folder.
export function backendAnonKey(dataDir: string, extraArgs: string[] = []): string {
  return execFileSync(join(buildDir, "devservice", "korvelle-devservice"), ["--data-dir", dataDir, ...extraArgs, "--print-anon-key"], { encoding: "utf8" }).trim();
}

// Debian's Chromium, headless, with nothing talking to the outside. Playwright gives
// every launch a fresh temporary profile (--user-data-dir) of its own.
export async function launchChromium(): Promise<{ browser: Browser; close(): Promise<void> }> {
  const browser = await chromium.launch({
    executablePath: process.env.KORVELLE_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    browser,
    close: async () => {
      await browser.close().catch(() => {});
    },
  };
}

// The page served by Vite's development server, outside the desktop shell, built
// with the given page settings (VITE_KORVELLE_*).
export async function startPageServer(env: Record<string, string>, port?: number): Promise<{ url: string; close(): Promise<void> }> {
  const saved: Record<string, string | undefined> = {};
  for (const [k, v] of Object.entries(env)) {
    saved[k] = process.env[k];
    process.env[k] = v;
  }
  try {
    const server = await createViteServer({
      root: join(root, "ui"),
      configFile: join(root, "ui", "vite.config.ts"),
      logLevel: "error",
      server: { host: "127.0.0.1", port: port ?? (await freePort()), strictPort: true, hmr: false },
    });
    await server.listen();
    const url = server.resolvedUrls!.local[0].replace(/\/$/, "");
    return { url, close: () => server.close() };
  } finally {
    for (const [k, v] of Object.entries(saved)) {
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
  }
}

export interface BrowserStand {
  service: Devservice;
  server: { url: string; close(): Promise<void> };
  browser: Browser;
  close(): Promise<void>;
}

// For the page's tests in Debian's Chromium: the service stand-in (with `serviceArgs`),
// the page served with it as both its service and its sign-in back end, and the browser.
export async function startBrowserStand(serviceArgs: string[] = []): Promise<BrowserStand> {
  const service = await startDevservice(0, undefined, serviceArgs);
  let server: BrowserStand["server"] | undefined;
  let launched: Awaited<ReturnType<typeof launchChromium>> | undefined;
  const close = async () => {
    await launched?.close();
    await server?.close();
    await service.stop();
    service.remove();
  };
  try {
    server = await startPageServer({ VITE_KORVELLE_API_BASE: service.base, VITE_KORVELLE_SUPABASE_URL: service.base, VITE_KORVELLE_SUPABASE_ANON_KEY: backendAnonKey(service.dataDir) });
    launched = await launchChromium();
  } catch (e) {
    await close();
    throw e;
  }
  return { service, server, browser: launched.browser, close };
}

// A small HTTP server on loopback answering every request with `handler` (on `port`, or
// any free one).
export async function startHttpServer(handler: Parameters<typeof createHttpServer>[1], listenPort = 0): Promise<{ url: string; server: Server; close(): Promise<void> }> {
  const server = createHttpServer(handler);
  await new Promise<void>((r) => server.listen(listenPort, "127.0.0.1", () => r()));
  const { port } = server.address() as AddressInfo;
  return { url: `http://127.0.0.1:${port}`, server, close: () => new Promise((r) => server.close(() => r())) };
}

// Page actions that need no Playwright selector engine: the engine's injected script
// does not run in the app's Chromium 102, plain DOM calls and key events do.
export const dom = {
  click: (page: Page, selector: string) => page.evaluate((s) => (document.querySelector(s) as HTMLElement).click(), selector),
  async type(page: Page, selector: string, text: string) {
    await page.evaluate((s) => (document.querySelector(s) as HTMLElement).focus(), selector);
    await page.keyboard.type(text);
  },
  text: (page: Page, selector: string) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector),
  // Waits until `selector` exists (and, when given, reads `text`).
  waitFor: (page: Page, selector: string, text?: string, timeout = 30_000) =>
    page.waitForFunction(
      ([s, t]) => {
        const e = document.querySelector(s as string);
        return !!e && (t === null || e.textContent === t);
      },
      [selector, text ?? null] as const,
      { timeout },
    ),
};

// Signs in on the sign-in screen and waits for the main screen.
export async function signInOnPage(page: Page, email: string, password: string, timeout = 60_000) {
  await dom.type(page, "#sign-in-email", email);
  await dom.type(page, "#sign-in-password", password);
  await dom.click(page, "button[type=submit]");
  await dom.waitFor(page, "[data-testid=main-screen]", undefined, timeout);
}

// Signs out on the button, answering the page's question (if it asks one) with yes, and
// waits for the sign-in screen; answers the question asked, null when there was none.
export async function signOutOnPage(page: Page, timeout = 60_000): Promise<string | null> {
  await page.evaluate(() => {
    const w = window as unknown as { __question: string | null };
    w.__question = null;
    window.confirm = (q?: string) => ((w.__question = q ?? ""), true);
  });
  await dom.click(page, "[data-testid=sign-out]");
  await dom.waitFor(page, "#sign-in-email", undefined, timeout);
  return page.evaluate(() => (window as unknown as { __question: string | null }).__question);
}

// A folder standing in for a desktop user's home, with the XDG folders inside it, for the
// desktop programs a test starts (panels, trays, notification daemons): nothing of theirs
// reads or writes the real user's settings.
export function privateDesktopHome(dir: string): Record<string, string> {
  const env = {
    HOME: dir,
    XDG_CONFIG_HOME: join(dir, "config"),
    XDG_DATA_HOME: join(dir, "data"),
    XDG_CACHE_HOME: join(dir, "cache"),
    XDG_RUNTIME_DIR: join(dir, "run"),
  };
  for (const d of Object.values(env)) mkdirSync(d, { recursive: true, mode: 0o700 });
  return env;
}

export interface SessionBus {
  address: string;
  // Ends the bus (the services it started end with it) and waits until it is gone.
  stop(): Promise<void>;
}

// A private session bus. Services it starts on demand (the desktop's settings store, a
// notification daemon) get `env`: give them the display and a private home.
export async function startSessionBus(env: Record<string, string> = {}): Promise<SessionBus> {
  const proc = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1", "--nopidfile"], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const address = await new Promise<string>((res, rej) => {
    proc.stdout!.once("data", (d) => res(d.toString().trim()));
    proc.once("exit", (code) => rej(new Error(`dbus-daemon exited (${code})`)));
  });
  const exited = new Promise<void>((r) => proc.once("exit", () => r()));
  return {
    address,
    stop: async () => {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
      await exited;
    },
  };
}

// One picture of a part of the X screen as RGB bytes, row by row (FFmpeg's x11grab).
export function grabRgb(display: string, x: number, y: number, width: number, height: number): Buffer {
  return execFileSync(
    "ffmpeg",
    ["-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size", `${width}x${height}`, "-i", `${display}+${x},${y}`, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
    { maxBuffer: 64 << 20 },
  );
}

// The colour of one pixel of the X screen ten times a second for `seconds`, as
// [r, g, b] each (one FFmpeg grab: separate grabs each take about a second on a loaded
// machine, too slow to see a step of a few hundred milliseconds).
export function grabPixelOverTime(display: string, x: number, y: number, seconds: number): number[][] {
  const out = execFileSync("ffmpeg", [
    "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "10", "-video_size", "1x1", "-i", `${display}+${x},${y}`,
    "-t", String(seconds), "-f", "rawvideo", "-pix_fmt", "rgb24", "-",
  ]);
  const colours: number[][] = [];
  for (let i = 0; i + 3 <= out.length; i += 3) colours.push([...out.subarray(i, i + 3)]);
  return colours;
}
