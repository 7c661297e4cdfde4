// The Wayland road's cost: the real app records the headless GNOME desktop through the
// portal, once on a still screen and once on a moving one; Korvelle's own CPU for the
// road (the threads that read the cast and feed FFmpeg) over FFmpeg's over the same
// stretch, and the compositor's (mutter) while it casts over the same screen without a
// cast. On the moving screen (30 pictures a second against the preset's 5) also the whole
// desktop's extra CPU for the recording: the compositor's extra, the app's whole process
// over the app idle on the same screen, and FFmpeg, over FFmpeg's alone; then the
// compositor's extra with the cast at 1 picture a second, split into its cost per copied
// picture and its cost at any rate. Writes its figures to $KORVELLE_BENCH_OUT (or the
// console); the last line reads "wayland own cpu over ffmpeg cpu: X", the larger of the
// two ratios.
// SECONDS_TO_RECORD sets each stretch (60).
import { execFileSync } from "node:child_process";
import { appendFileSync } from "node:fs";
import { afterAll, it } from "vitest";
import { cpuSeconds, threadCpuSeconds } from "../../bench/lib.mjs";
import { type Connected, type Devservice, invoke, type RunningApp, startDevservice, startSessionOn, stopSession, waitFor } from "../e2e/harness";
import { startWaylandDesktop, type WaylandDesktop } from "../e2e/wayland_desktop";

const seconds = Number(process.env.SECONDS_TO_RECORD ?? 60);
const out = process.env.KORVELLE_BENCH_OUT;
const print = (line: string) => (out ? appendFileSync(out, line + "\n") : console.log(line));

let desktop: WaylandDesktop | undefined;
let app: RunningApp | undefined;
let conn: Connected | undefined;
let service: Devservice | undefined;

afterAll(async () => {
  if (app && conn) await stopSession({ app, conn } as Parameters<typeof stopSession>[0]).catch(() => undefined);
  await desktop?.stop();
  await service?.stop();
  service?.remove();
});

// CPU seconds of the app's threads that carry the cast: PipeWire's loop and the feed.
function castThreads(pid: number): number {
  let sum = 0;
  for (const [name, cpu] of Object.entries(threadCpuSeconds(pid) as Record<string, number>))
    if (/ korvelle-(cast|feed)$/.test(name)) sum += cpu;
  return sum;
}

function ffmpegOf(pid: number): number {
  const children = execFileSync("pgrep", ["-P", String(pid), "-x", "ffmpeg"], { encoding: "utf8" }).trim().split("\n");
  return Number(children[0]);
}

it("wayland recording cost", async () => {
  service = await startDevservice();
  desktop = await startWaylandDesktop();
  ({ app, conn } = await startSessionOn(desktop));
  const base = service.base;
  const login = await (
    await fetch(`${base}/api/desktop/auth/login`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ email: "dana.reyes@korvelle.test", password: "korvelle-dev-1" }),
    })
  ).json();
  await invoke(conn.page, "set_upload_session", { apiBase: base, accessToken: login.accessToken, refreshToken: login.refreshToken });
  const ratios: number[] = [];
  let desktopExtra = NaN;
  for (const screen of ["still", "moving"] as const) {
    if (screen === "moving") await desktop.startMotion();
    const starting = invoke(conn.page, "start_native_recording", {
      preset: { width: 1280, height: 720, fps: 5, crf: 28 },
      allowIdleRecording: true,
    });
    if (desktop.dialogsAnswered === 0) await desktop.answerShareDialog("share");
    const started = await starting;
    if (!started.ok) throw new Error(`start failed: ${JSON.stringify(started.value)}`);
    await new Promise((r) => setTimeout(r, 2000)); // past the start's own work
    const ffmpeg = ffmpegOf(app.proc.pid!);
    const comp = desktop.compositorPid;
    const own0 = castThreads(app.proc.pid!), ff0 = cpuSeconds(ffmpeg), app0 = cpuSeconds(app.proc.pid!), comp0 = cpuSeconds(comp);
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const own1 = castThreads(app.proc.pid!), ff1 = cpuSeconds(ffmpeg), app1 = cpuSeconds(app.proc.pid!), comp1 = cpuSeconds(comp);
    await invoke(conn.page, "stop_native_recording");
    // The compositor without the cast, for the cast's share of it.
    await new Promise((r) => setTimeout(r, 1000));
    const bare0 = cpuSeconds(comp), idle0 = cpuSeconds(app.proc.pid!);
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const bare = (cpuSeconds(comp) - bare0) / seconds, idle = (cpuSeconds(app.proc.pid!) - idle0) / seconds;
    const own = (own1 - own0) / seconds, ff = (ff1 - ff0) / seconds, whole = (app1 - app0) / seconds, compositor = (comp1 - comp0) / seconds;
    print(`wayland ${screen} screen: ffmpeg cpu per second ${ff.toFixed(4)} s, cast threads ${own.toFixed(4)} s, whole app process ${whole.toFixed(4)} s`);
    // A still screen costs the compositor nothing without a cast: no ratio then.
    const over = bare > 0 ? `; over it: ${(compositor / bare).toFixed(2)}` : "";
    print(`wayland ${screen} screen: compositor cpu per second ${compositor.toFixed(4)} s while cast, ${bare.toFixed(4)} s without${over}`);
    print(`wayland own cpu over ffmpeg cpu, ${screen} screen: ${(own / ff).toFixed(4)}`);
    ratios.push(own / ff);
    if (screen === "moving") {
      const compositorExtra = compositor - bare, appExtra = whole - idle;
      print(`wayland moving screen: compositor extra ${compositorExtra.toFixed(4)} s, app over idle ${appExtra.toFixed(4)} s (idle ${idle.toFixed(4)} s), ffmpeg ${ff.toFixed(4)} s per second`);
      desktopExtra = (compositorExtra + appExtra + ff) / ff;
      // The same screen cast at 1 picture a second: the compositor's extra splits into
      // what each copied picture costs it and what the cast costs it at any rate.
      const slowStart = invoke(conn.page, "start_native_recording", {
        preset: { width: 1280, height: 720, fps: 1, crf: 28 },
        allowIdleRecording: true,
      });
      const slowStarted = await slowStart;
      if (!slowStarted.ok) throw new Error(`start failed: ${JSON.stringify(slowStarted.value)}`);
      await new Promise((r) => setTimeout(r, 2000));
      const slow0 = cpuSeconds(comp);
      await new Promise((r) => setTimeout(r, seconds * 1000));
      const slowExtra = (cpuSeconds(comp) - slow0) / seconds - bare;
      await invoke(conn.page, "stop_native_recording");
      const perPicture = (compositorExtra - slowExtra) / (5 - 1);
      print(
        `wayland moving screen: compositor extra ${slowExtra.toFixed(4)} s per second at 1 picture a second, ${compositorExtra.toFixed(4)} s at 5: ` +
          `${(perPicture * 1000).toFixed(1)} ms per copied picture, ${(slowExtra - perPicture).toFixed(4)} s per second for the cast at any rate`,
      );
    }
    if (screen === "moving") await desktop.stopMotion();
  }
  await waitFor("the uploads", async () => ((await invoke(conn!.page, "pending_upload_count")).value === 0 ? true : undefined), 120_000);
  print(`wayland desktop extra cpu over ffmpeg cpu: ${desktopExtra.toFixed(4)}`);
  print(`wayland own cpu over ffmpeg cpu: ${Math.max(...ratios).toFixed(4)}`);
});
