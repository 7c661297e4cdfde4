// The Wayland test desktop itself: its portal shares the screen through PipeWire after
// the dialog is answered, remembers the choice, reports a cancelled dialog, loses its
// casts when the back end restarts, and leaves nothing behind.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startSessionOn, stopSession, waitFor } from "./harness";
import { pipewireObjects, startWaylandDesktop, type WaylandDesktop } from "./wayland_desktop";

interface ClientRun {
  // The lines the client printed, as they come.
  lines: Record<string, unknown>[];
  next(key: string, timeoutMs?: number): Promise<Record<string, unknown>>;
  done: Promise<void>;
  kill(): void;
}

const running: ClientRun[] = [];

// Runs screencast_client.py on the desktop.
function client(desk: WaylandDesktop, args: string[] = []): ClientRun {
  const proc = spawn("/usr/bin/python3", [join(__dirname, "screencast_client.py"), ...args], {
    env: { PATH: process.env.PATH, ...desk.env },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true, // its pipeline ends with it
  });
  let err = "";
  proc.stderr!.on("data", (d) => (err += d.toString()));
  const lines: Record<string, unknown>[] = [];
  const waiters: (() => void)[] = [];
  createInterface({ input: proc.stdout! }).on("line", (l) => {
    lines.push(JSON.parse(l));
    waiters.splice(0).forEach((w) => w());
  });
  const done = new Promise<void>((r) => proc.once("close", () => (waiters.splice(0).forEach((w) => w()), r())));
  const run: ClientRun = {
    lines,
    done,
    kill: () => {
      try {
        process.kill(-proc.pid!, "SIGKILL");
      } catch {
        // already ended
      }
    },
    next(key, timeoutMs = 30_000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no "${key}" from the client in ${timeoutMs} ms; it said ${JSON.stringify(lines)} ${err}`)), timeoutMs);
        const look = () => {
          const hit = lines.find((l) => key in l);
          if (hit) {
            clearTimeout(timer);
            resolve(hit);
          } else if (proc.exitCode !== null || proc.signalCode !== null) {
            clearTimeout(timer);
            reject(new Error(`the client ended without "${key}": ${JSON.stringify(lines)} ${err}`));
          } else waiters.push(look);
        };
        look();
      });
    },
  };
  running.push(run);
  return run;
}

const response = (run: ClientRun, method: string) => run.lines.find((l) => l.method === method)?.response;

describe("the Wayland test desktop", () => {
  let desk: WaylandDesktop;
  let work: string;
  let token = "";

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), "korvelle-wl-test-"));
    const t0 = Date.now();
    desk = await startWaylandDesktop();
    console.log(`wayland desktop started in ${Date.now() - t0} ms`);
  });

  afterEach(() => running.splice(0).forEach((r) => r.kill()));

  afterAll(async () => {
    await desk?.stop();
    rmSync(work, { recursive: true, force: true });
  });

  it("gives an app a private Wayland session with XWayland", () => {
    expect(desk.env.DISPLAY).toMatch(/^:\d+$/);
    expect(desk.env.XAUTHORITY.startsWith(desk.dir)).toBe(true);
    expect(desk.env.XDG_SESSION_TYPE).toBe("wayland");
    expect(desk.env.XDG_CURRENT_DESKTOP).toBe("GNOME");
    expect(desk.env.XDG_RUNTIME_DIR.startsWith(desk.dir)).toBe(true);
    expect(statSync(desk.env.XDG_RUNTIME_DIR).mode & 0o777).toBe(0o700);
    expect(existsSync(join(desk.env.XDG_RUNTIME_DIR, desk.env.WAYLAND_DISPLAY))).toBe(true);
  });

  it("shares the monitor once the dialog is answered, and remembers the choice", async () => {
    await desk.startMotion();
    const out = join(work, "frames.rgb");
    const first = client(desk, ["--frames", "3", "--out", out]);
    await desk.answerShareDialog("share");
    const started = await first.next("reading");
    await first.done;
    const start = first.lines.find((l) => l.method === "Start") as { response: number; results: { streams: [number, { size: number[] }][]; restore_token: string } };
    expect(start.response).toBe(0);
    expect(start.results.streams[0][1].size).toEqual([1280, 720]);
    expect(started.reading).toBe(start.results.streams[0][0]);
    expect(first.lines.at(-1)).toMatchObject({ pipeline: { code: 0 } });
    expect(statSync(out).size).toBe(3 * 1280 * 720 * 3);
    token = start.results.restore_token;
    expect(token).toMatch(/\S/);
    expect(desk.dialogsAnswered).toBe(1);

    // The same choice again without a dialog: nobody answers one here.
    const again = client(desk, ["--token", token, "--frames", "1"]);
    await again.done;
    expect(response(again, "Start")).toBe(0);
    expect(again.lines.at(-1)).toMatchObject({ pipeline: { code: 0 } });
  });

  it("answers a cancelled dialog with response 1", async () => {
    const run = client(desk);
    await desk.answerShareDialog("cancel");
    await run.done;
    expect(response(run, "Start")).toBe(1);
    expect(run.lines.some((l) => "reading" in l)).toBe(false);
    expect(desk.dialogsAnswered).toBe(2);
  });

  // PipeWire 0.3.65's pipewiresrc does not end when its stream goes away: it sees the
  // stream paused, then unconnected, and waits on without an error or an end of stream.
  it("ends a running cast when the portal's back end restarts, and shares again after", async () => {
    const run = client(desk, ["--token", token, "--frames", "0"]);
    const node = (await run.next("reading")).reading as number;
    const nodeIds = async () => (await pipewireObjects(desk.env, "Node")).map((n) => n.id);
    expect(await nodeIds()).toContain(node);
    await desk.restartPortalBackEnd();
    await waitFor("the cast's PipeWire node to go", async () => !(await nodeIds()).includes(node), 10_000);

    const again = client(desk, ["--token", token, "--frames", "1"]);
    await again.done;
    expect(response(again, "Start")).toBe(0);
    expect(again.lines.at(-1)).toMatchObject({ pipeline: { code: 0 } });
  });

  it("runs the app, whose page comes up", async () => {
    const session = await startSessionOn(desk);
    try {
      expect(await session.conn.page.evaluate(() => document.readyState)).toBe("complete");
    } finally {
      await stopSession(session);
    }
  });

  it("takes screenshots, and stop ends every part and removes its folder", async () => {
    const shot = join(work, "shot.png");
    await desk.screenshot(shot);
    expect(readFileSync(shot).subarray(1, 4).toString()).toBe("PNG");
    await desk.stopMotion();
    const dir = desk.dir;
    await desk.stop();
    expect(existsSync(dir)).toBe(false);
    const left = readdirSync("/proc")
      .filter((p) => /^\d+$/.test(p))
      .filter((p) => {
        try {
          return readFileSync(`/proc/${p}/environ`, "utf8").includes(dir);
        } catch {
          return false;
        }
      });
    expect(left).toEqual([]);
  });
});
