// The page draws nothing while the main window is hidden to the tray or minimised, or
// shown but unseen (fully covered by another window, or marked hidden by the window
// manager), and draws again when the window can be seen: the web engine tells the page
// it is hidden, which is what the main screen's redraw clock rests on. Driven over the bare DevTools protocol:
// a Playwright connection keeps its pages visible.
import { execFileSync, spawn } from "node:child_process";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { WebSocket } from "ws";
import { type RunningApp, removeHome, startApp, startXvfb, waitFor, x11WindowBin, type Xvfb } from "./harness";

let xvfb: Xvfb;
let app: RunningApp;

const onDisplay = () => ({ env: { ...process.env, DISPLAY: xvfb.display } });
const wm = (action: "close" | "minimize" | "restore" | "state") => execFileSync(x11WindowBin, [action, "Korvelle"], onDisplay()).toString().trim();

// The main window's shown X window.
const shownWindow = () => {
  const line = execFileSync(x11WindowBin, ["list", "Korvelle"], onDisplay()).toString().split("\n").find((l) => l.includes(" viewable "));
  if (!line) throw new Error("the main window is not shown");
  return line.split(" ")[0];
};

// Ways a shown window goes out of sight, each with its undoing.
const unseen: Array<[string, () => Promise<() => Promise<void>>]> = [
  [
    "fully covered by another window",
    async () => {
      const cover = spawn(x11WindowBin, ["cover", "Korvelle"], { ...onDisplay(), stdio: ["ignore", "pipe", "inherit"] });
      await new Promise<void>((res, rej) => {
        cover.stdout!.once("data", () => res());
        cover.once("exit", (code) => rej(new Error(`x11-window cover ended with ${code}`)));
      });
      return async () => {
        const gone = new Promise((r) => cover.once("exit", r));
        cover.kill();
        await gone;
      };
    },
  ],
  [
    "marked hidden by the window manager while still mapped",
    async () => {
      const id = shownWindow();
      execFileSync("xprop", ["-id", id, "-f", "_NET_WM_STATE", "32a", "-set", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"], onDisplay());
      return async () => {
        execFileSync("xprop", ["-id", id, "-remove", "_NET_WM_STATE"], onDisplay());
      };
    },
  ],
];

// Evaluates `expression` (awaiting a promise) in the main window's page.
async function evaluate<T>(expression: string): Promise<T | undefined> {
  const targets = (await (await fetch(`http://127.0.0.1:${app.debugPort}/json/list`)).json()) as Array<{ type: string; url: string; webSocketDebuggerUrl: string }>;
  const page = targets.find((t) => t.type === "page" && t.url.startsWith("korvelle://app/"));
  if (!page) return undefined;
  const ws = new WebSocket(page.webSocketDebuggerUrl);
  try {
    return await new Promise<T | undefined>((resolve, reject) => {
      ws.on("open", () => ws.send(JSON.stringify({ id: 1, method: "Runtime.evaluate", params: { expression, returnByValue: true, awaitPromise: true } })));
      ws.on("message", (m) => {
        const r = JSON.parse(m.toString()) as { id?: number; result?: { result?: { value?: T } } };
        if (r.id === 1) resolve(r.result?.result?.value);
      });
      ws.on("error", reject);
    });
  } finally {
    ws.close();
  }
}

// The page's visibility and how many frames it drew in one second.
const drawing = () =>
  evaluate<{ state: string; frames: number }>(`new Promise((resolve) => {
    let frames = 0;
    const end = performance.now() + 1000;
    const done = () => resolve({ state: document.visibilityState, frames });
    const frame = () => {
      frames++;
      if (performance.now() < end) requestAnimationFrame(frame);
      else done();
    };
    requestAnimationFrame(frame);
    setTimeout(done, 1500);
  })`);

beforeAll(async () => {
  xvfb = await startXvfb();
  app = await startApp(xvfb.display);
  await waitFor("the page", async () => ((await evaluate<boolean>("window.__KORVELLE__ !== undefined").catch(() => undefined)) ? true : undefined));
});
afterAll(() => {
  if (app && app.proc.exitCode === null) app.proc.kill("SIGKILL");
  if (app) removeHome(app);
  xvfb?.stop();
});

describe("the main window's page", () => {
  it("draws while shown, rests while hidden to the tray or minimised, draws again when shown", async () => {
    expect(await drawing()).toMatchObject({ state: "visible" });

    wm("close");
    await waitFor("the window to hide", () => wm("state") === "unmapped" || undefined);
    expect(await drawing()).toEqual({ state: "hidden", frames: 0 });
    await evaluate("window.__KORVELLE__.invoke('show_app_window', {})");
    await waitFor("the page shown", async () => ((await drawing())?.frames ? true : undefined));

    wm("minimize");
    await waitFor("the window minimised", () => wm("state") === "unmapped" || undefined);
    expect(await drawing()).toEqual({ state: "hidden", frames: 0 });
    wm("restore");
    await waitFor("the page shown", async () => ((await drawing())?.frames ? true : undefined));
    expect(await drawing()).toMatchObject({ state: "visible" });
  });

  it.each(unseen)("rests while %s and draws again once seen, its timers on time", async (_, hide) => {
    expect(await drawing()).toMatchObject({ state: "visible", frames: expect.any(Number) });
    // A clock of the page ticking each second, started before: it keeps the time while
    // the page rests (a hidden page's timers fire at most once a second).
    await evaluate("window.__ticks = 0; window.__since = Date.now(); clearInterval(window.__clock); window.__clock = setInterval(() => window.__ticks++, 1000)");
    const show = await hide();
    try {
      // One second of drawing measured wholly after the page went to rest.
      await waitFor("the page to rest", async () => {
        const seen = await drawing();
        return seen?.state === "hidden" && seen.frames === 0 ? true : undefined;
      });
      await new Promise((r) => setTimeout(r, 1500));
      expect(await drawing()).toEqual({ state: "hidden", frames: 0 });
    } finally {
      await show();
    }
    await waitFor("the page shown", async () => ((await drawing())?.frames ? true : undefined));
    expect(await drawing()).toMatchObject({ state: "visible" });
    const clock = await evaluate<{ ticks: number; seconds: number }>("({ ticks: window.__ticks, seconds: Math.floor((Date.now() - window.__since) / 1000) })");
    expect(clock!.ticks).toBeGreaterThanOrEqual(clock!.seconds - 2);
    expect(clock!.ticks).toBeLessThanOrEqual(clock!.seconds);
  });
});
