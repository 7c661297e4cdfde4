// The page draws nothing while the main window is hidden to the tray or minimised, and
// draws again when the window shows: the web engine tells the page it is hidden, which is
// what the main screen's redraw clock rests on. Driven over the bare DevTools protocol:
// a Playwright connection keeps its pages visible.
import { execFileSync } from "node:child_process";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { WebSocket } from "ws";
import { type RunningApp, removeHome, startApp, startXvfb, waitFor, x11WindowBin, type Xvfb } from "./harness";

let xvfb: Xvfb;
let app: RunningApp;

const wm = (action: "close" | "minimize" | "restore" | "state") =>
  execFileSync(x11WindowBin, [action, "Korvelle"], { env: { ...process.env, DISPLAY: xvfb.display } }).toString().trim();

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
});
