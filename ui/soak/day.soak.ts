// Day soak: a working day compressed, on one computer two employees share. The real app
// (the test build cutting short segments) records through its own page, Start and Stop
// on the record button, against the service stand-in with tokens that live 20 seconds
// under strict rotation (a refresh token works once). The stand-in is also the page's
// sign-in and realtime back end, started with the secret whose public key the page was
// built with (build/run/devservice's, after scripts/run), so the back end client signs
// in and the live channels join; a build without a back end, or with another key, fails
// at once and says how to configure it. The stand-in is stopped for a while twice (one
// Stop falls in an outage), realtime sockets are dropped (the live channels must join
// again), and the window regains focus now and then (an account reload each time).
// Once or twice between Dana's recordings, right after a Stop while her last segment is
// still queued, Dana signs out, Erin signs in, records a short clip, waits for it to be
// all queued (its manifest gone) and uploaded, and signs out, and Dana signs in again.
// At the end every segment is on Drive once, under the recording it belongs to and in
// the account that recorded it only; no recording session and no sign-in of Erin's is
// left open, Dana has only her current one; no refresh was refused and Dana is still
// signed in.
//
// KORVELLE_SOAK_MINUTES sets the recording time (default 20); KORVELLE_SOAK_SEED the
// random seed (printed, so a run can be repeated).
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, expect, it } from "vitest";
import { backendAnonKey, buildDir, buildSetting, channelsJoined, connect, type Connected, type Devservice, dom, invoke, root, type RunningApp, signInOnPage, signOutOnPage, startApp, startDevservice, startXvfb, waitFor, type Xvfb } from "../e2e/harness";
import { seededRandom } from "./random";

const minutes = Number(process.env.KORVELLE_SOAK_MINUTES ?? 20);
const seed = Number(process.env.KORVELLE_SOAK_SEED ?? Date.now() % 1_000_000);
const bin = join(buildDir, "korvelle-short-segments");
const segmentSeconds = Number(buildSetting("KORVELLE_TEST_SEGMENT_SECONDS") || 12);
const bundleId = buildSetting("KORVELLE_BUNDLE_ID") || "app.korvelle.desktop";
const apiBase = buildSetting("KORVELLE_API_BASE") || "http://127.0.0.1:3000";
const port = Number(new URL(apiBase).port || 80);
// The secret scripts/run keeps for its stand-in; the page's built-in key is made from it.
const runSecret = join(buildDir, "run", "devservice", "jwt-secret");
const serviceArgs = ["--token-lifetime", "20", "--refresh-reuse", "0", "--jwt-secret-file", runSecret];
const DANA = { email: "dana.reyes@korvelle.test", password: "korvelle-dev-1", profileId: "prof_dana" };
const ERIN = { email: "erin.okafor@korvelle.test", password: "korvelle-dev-2", profileId: "prof_erin" };
type Who = typeof DANA;
const nameOf = (who: Who) => (who === DANA ? "Dana" : "Erin");
// An outage lasts a minute, less in a short run; sockets are dropped every two minutes
// (a third of a short run).
const outageMs = Math.min(60_000, (minutes * 60_000) / 6);
const dropEveryMs = Math.min(120_000, (minutes * 60_000) / 3);

const { between } = seededRandom(seed);
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Why the page in the build cannot use this soak's stand-in as its back end, or null.
function backendProblem(): string | null {
  const url = buildSetting("KORVELLE_SUPABASE_URL");
  const key = buildSetting("KORVELLE_SUPABASE_ANON_KEY");
  const configure =
    `Configure it as scripts/run does (running scripts/run once does it), or by hand: ` +
    `cmake -S ${root} -B ${buildDir} -DKORVELLE_SUPABASE_URL=${new URL(apiBase).origin} ` +
    `-DKORVELLE_SUPABASE_ANON_KEY="$(${join(buildDir, "devservice", "korvelle-devservice")} --data-dir ${join(buildDir, "run", "devservice")} --print-anon-key)", ` +
    `then scripts/soak-day again (it rebuilds the page).`;
  if (!url || !key) return `the page in ${buildDir} was built without a sign-in back end (KORVELLE_SUPABASE_URL and KORVELLE_SUPABASE_ANON_KEY are empty in its CMake cache), so nothing of the back end would be exercised. ${configure}`;
  if (new URL(url).origin !== new URL(apiBase).origin)
    return `the page's back end is ${url}, not the service stand-in at ${apiBase} that this soak starts. ${configure}`;
  if (!existsSync(runSecret)) return `the page's back-end key was made from a secret this soak cannot find (${runSecret} is missing). ${configure}`;
  const scratch = mkdtempSync(join(tmpdir(), "korvelle-day-key-"));
  try {
    if (backendAnonKey(scratch, ["--jwt-secret-file", runSecret]) !== key)
      return `the page's built-in back-end key is not the one of ${runSecret}: the stand-in would refuse every back-end call. ${configure}`;
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
  return null;
}

let xvfb: Xvfb | undefined;
let service: Devservice | undefined;
let app: RunningApp | undefined;
let conn: Connected | undefined;
const home = mkdtempSync(join(tmpdir(), "korvelle-day-"));
mkdirSync(join(home, "tmp"), { recursive: true });

afterAll(async () => {
  await conn?.close();
  if (app && app.proc.exitCode === null && app.proc.signalCode === null) app.proc.kill("SIGKILL");
  xvfb?.stop();
  await service?.stop();
  service?.remove();
  rmSync(home, { recursive: true, force: true });
});

const post = async (path: string) => {
  const r = await fetch(service!.base + path, { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" }).catch(() => undefined);
  return r?.ok ? ((await r.json()) as Record<string, unknown>) : undefined;
};

interface ServiceRecording {
  id: string;
  account: string;
  kind: string;
  status: string;
  startedAt: string;
  sessionRecordingId: string | null;
  segments?: Array<{ recordingId: string; segmentIndex: number; driveFileId: string | null; finalized: boolean }>;
}
interface SeenRequest {
  seq: number;
  time: number;
  method: string;
  path: string;
  status: number;
}
interface Channel {
  topic: string;
  profileId: string;
  joinedAtMs: number;
}

it(`a compressed working day of ${minutes} min on a shared computer keeps every segment in its owner's account, closes every session and stays signed in`, async () => {
  console.log(`day soak: ${minutes} min, seed ${seed}, ${segmentSeconds} s segments, outages of ${Math.round(outageMs / 1000)} s`);
  const problem = backendProblem();
  if (problem) throw new Error(`day soak: cannot run: ${problem}`);
  if (!existsSync(bin)) throw new Error(`${bin} is missing: build it with ninja -C ${buildDir} korvelle-short-segments (scripts/soak-day does)`);
  xvfb = await startXvfb();
  service = await startDevservice(port, undefined, serviceArgs);
  app = await startApp(xvfb.display, home, { bin, env: { TZ: "UTC" } });
  conn = await connect(app);
  const page: Page = conn.page;
  await page.evaluate(() => localStorage.setItem("korvelle:cooling-fan-dismissed", "1"));

  const results: Array<[string, boolean, string?]> = [];
  const check = (name: string, ok: boolean, detail?: string) => results.push([name, ok, detail]);
  // What happened when, for the report of a failed run.
  const timeline: string[] = [];
  const mark = (what: string) => timeline.push(`${new Date().toISOString()} ${what}`);
  // The jobs on disk, every account's: whose, how far, the last error.
  const queue = () => {
    const dir = join(home, "data", bundleId, "pending");
    const jobs: string[] = [];
    for (const id of existsSync(dir) ? readdirSync(dir) : []) {
      try {
        const j = JSON.parse(readFileSync(join(dir, id, "job.json"), "utf8")) as Record<string, unknown>;
        jobs.push(`${id.slice(0, 8)} of ${j.ownerUserId ?? "nobody"}: ${j.status}, ${j.attempts} attempts${j.lastError ? `, ${String(j.lastError).slice(0, 160)}` : ""}`);
      } catch {
        jobs.push(`${id.slice(0, 8)}: no readable job file`);
      }
    }
    return jobs.join("; ") || "empty";
  };

  // The page's warnings about sessions and tokens, for the report.
  const warnings: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "warning" && /^\[(session|app)\]/.test(m.text())) warnings.push(m.text());
  });
  // The stand-in keeps its request log in memory: it is read before each stop, at each
  // change of account and at the end.
  const seen: SeenRequest[] = [];
  const collectRequests = async () => {
    const { requests } = await service!.inspect<{ requests: SeenRequest[] }>("/__inspect/requests");
    seen.push(...requests.filter((r) => r.path.startsWith("/api/desktop/auth/") || r.path.startsWith("/auth/v1/")));
    await fetch(service!.base + "/__inspect/requests", { method: "DELETE" });
  };
  let up = true;
  const down = async () => {
    await collectRequests();
    await service!.stop();
    up = false;
    mark("the stand-in stopped");
  };
  const back = async () => {
    service = await startDevservice(port, service!.dataDir, serviceArgs);
    up = true;
    mark("the stand-in back");
  };

  // Who is signed in, and the live channels: after each drop and restart they must join
  // again (a channel of the signed-in profile joined after it).
  let signedIn: Who = DANA;
  const rejoins: Array<{ what: string; sinceMs: number; doneMs?: number }> = [];
  const settleRejoins = async () => {
    if (!up || rejoins.every((r) => r.doneMs)) return;
    const { channels } = await service!.inspect<{ channels: Channel[] }>("/__inspect/realtime").catch(() => ({ channels: [] as Channel[] }));
    const mine = channels.filter((c) => c.profileId === signedIn.profileId && /^realtime:desktop-(shifts|quota):/.test(c.topic));
    for (const r of rejoins) if (!r.doneMs && mine.some((c) => c.joinedAtMs >= r.sinceMs)) r.doneMs = Date.now();
  };
  const joined = (who: Who, timeoutMs = 30_000) =>
    waitFor(`${nameOf(who)}'s live channels`, async () => ((await channelsJoined(service!, who.profileId)) > 0 ? true : undefined), timeoutMs).catch(() => false);

  const label = () => dom.text(page, "[data-testid=status-label]");
  const press = (name: string) => dom.click(page, `button[aria-label="${name}"]`).catch(() => {});
  const focus = () => page.evaluate(() => window.dispatchEvent(new Event("focus"))).catch(() => {});

  async function signIn(who: Who) {
    await dom.waitFor(page, "#sign-in-email", undefined, 60_000);
    await signInOnPage(page, who.email, who.password);
    signedIn = who;
    mark(`${nameOf(who)} signed in`);
    await page.evaluate(() => localStorage.setItem("korvelle:cooling-fan-dismissed", "1"));
  }
  // Signs out on the button, answering the page's question (if it asks one) with yes;
  // answers the question.
  async function signOut(): Promise<string | null> {
    const question = await signOutOnPage(page);
    mark(`${nameOf(signedIn)} signed out`);
    return question;
  }

  await signIn(DANA);
  // Without a live channel the back end is not exercised at all: no use going on.
  if (!(await joined(DANA))) {
    await collectRequests();
    const users = seen.filter((r) => r.path === "/auth/v1/user");
    const message =
      `no live channel of Dana's joined on the stand-in within 30 s of signing in: the page's back end ` +
      `(${buildSetting("KORVELLE_SUPABASE_URL")}) did not take her session ` +
      `(${users.filter((r) => r.status !== 200).length} of ${users.length} /auth/v1/user calls refused)`;
    throw new Error(`day soak: ${message}`);
  }

  // The recordings: the service session the page opened, whose it was, when it ran.
  const recordings: Array<{ id: string; who: Who; fromMs: number; toMs: number }> = [];
  let current: { id: string; who: Who; fromMs: number } | undefined;
  const problems: string[] = [];

  async function start() {
    await press("Start recording");
    const started = await waitFor("the recording to start", async () => ((await label()) === "Recording" ? true : undefined), 90_000).catch(() => false);
    if (!started) {
      problems.push(`a Start of ${nameOf(signedIn)}'s did not record: ${await dom.text(page, "[data-testid=status-note]")}`);
      return;
    }
    const id = await page.evaluate(() => sessionStorage.getItem("korvelle.recording.sessionId"));
    current = { id: id ?? "?", who: signedIn, fromMs: Date.now() };
    mark(`${nameOf(signedIn)} started ${current.id}`);
  }
  // True when it stopped a recording.
  async function stop(): Promise<boolean> {
    if (!current) return false;
    await press("Stop recording");
    await waitFor("the recording to stop", async () => ((await label()) !== "Recording" ? true : undefined), 60_000).catch(() => problems.push(`a Stop of ${nameOf(current!.who)}'s did not stop`));
    recordings.push({ ...current, toMs: Date.now() });
    mark(`${nameOf(current.who)} stopped ${current.id}`);
    current = undefined;
    return true;
  }
  const pending = async () => {
    const count = await invoke(page, "pending_upload_count");
    return count.ok ? (count.value as number) : -1;
  };

  // Erin's turn at the computer, right after one of Dana's Stops.
  const visits: Array<{ danaQueued: number; danaQuestion: string | null; erinQuestion: string | null; erinUploaded: boolean }> = [];
  async function erinsTurn() {
    const danaQueued = await pending();
    const danaQuestion = await signOut();
    await collectRequests();
    await signIn(ERIN);
    check(`visit ${visits.length + 1}: Erin's live channels joined`, await joined(ERIN));
    await start();
    if (current) {
      await sleep(between(segmentSeconds + 3, 2 * segmentSeconds) * 1000);
      await stop();
    }
    // Her clip is all queued once its recording manifest is gone (the recorder removes it
    // after queueing the last segment), and uploaded when her queue is empty and its
    // session on the service is closed with every segment finalized.
    const clip = recordings.at(-1)?.who === ERIN ? recordings.at(-1)!.id : null;
    const manifests = join(home, "data", bundleId, "recordings");
    const erinUploaded = await waitFor("Erin's clip to upload", async () => {
      await focus();
      if (existsSync(manifests) && readdirSync(manifests).some((n) => n.endsWith(".json"))) return undefined;
      if ((await label()) !== "Ready" || (await pending()) !== 0) return undefined;
      if (!clip) return true;
      const { recordings: all } = await service!.inspect<{ recordings: ServiceRecording[] }>("/__inspect/recordings");
      const session = all.find((r) => r.id === clip);
      return session && session.status !== "open" && session.segments?.length && session.segments.every((s) => s.finalized) ? true : undefined;
    }, 180_000).catch(() => false);
    if (!erinUploaded) mark(`Erin's clip not uploaded; the queue: ${queue()}`);
    const erinQuestion = await signOut();
    await collectRequests();
    await signIn(DANA);
    check(`visit ${visits.length + 1}: Dana's live channels joined again`, await joined(DANA));
    visits.push({ danaQueued, danaQuestion, erinQuestion, erinUploaded });
  }

  const t0 = Date.now();
  const end = t0 + minutes * 60_000;
  const outages = [0.25, 0.65].map((f) => t0 + f * minutes * 60_000);
  const erinAt = [0.3, 0.8].map((f) => t0 + f * minutes * 60_000);
  let stoppedInOutage = false;
  let lastDrop = Date.now();
  let dropped = 0;
  while (Date.now() < end) {
    if (!current) await start();
    // Record a while, with focus changes (account reloads) every few seconds.
    const until = Math.min(end, Date.now() + between(20_000, 75_000));
    while (Date.now() < until) {
      await sleep(between(3_000, 12_000));
      await focus();
      await settleRejoins();
      if (Date.now() - lastDrop > dropEveryMs) {
        const answer = await post("/__control/realtime/drop");
        dropped += Number(answer?.dropped ?? 0);
        lastDrop = Date.now();
        rejoins.push({ what: "a drop", sinceMs: lastDrop });
      }
      if (up && outages.length && Date.now() >= outages[0]) {
        outages.shift();
        await down();
        // The first outage takes a Stop; the second passes while recording.
        if (!stoppedInOutage) {
          await sleep(between(2_000, 5_000));
          await stop();
          stoppedInOutage = true;
        }
        await sleep(outageMs);
        await back();
        rejoins.push({ what: "an outage", sinceMs: Date.now() });
        await focus();
      }
    }
    // Erin comes right after a Stop of Dana's, while its last segment waits in the queue.
    if ((await stop()) && erinAt.length && Date.now() >= erinAt[0]) {
      erinAt.shift();
      await erinsTurn();
    }
    await sleep(between(2_000, 8_000));
  }

  // The queue drains (Dana's and nobody else's left) and the page ends what it still has to.
  await focus();
  const drained = await waitFor(
    "the queue to drain",
    async () => {
      await focus();
      await settleRejoins();
      const others = await invoke(page, "other_accounts_upload_count");
      return (await pending()) === 0 && others.ok && others.value === 0 ? true : undefined;
    },
    300_000,
  ).catch(() => false);
  if (!drained) mark(`the queue did not drain: ${queue()}`);
  await sleep(3_000);
  // A drop just before the end gets its minute to join again too.
  await waitFor("the live channels to join again", async () => {
    await settleRejoins();
    return rejoins.every((r) => r.doneMs) ? true : undefined;
  }, 60_000).catch(() => {});

  check("every Start recorded and every Stop stopped", problems.length === 0, problems.join("; "));
  check("a Stop fell in an outage", stoppedInOutage);
  check("the queue drained, Erin's and Dana's", drained === true);
  check("Dana's live channels joined at the end", (await channelsJoined(service!, DANA.profileId)) > 0);
  check("realtime sockets were dropped", dropped > 0, `${dropped} dropped`);
  const missed = rejoins.filter((r) => !r.doneMs);
  check("the live channels joined again after every drop and outage", missed.length === 0, missed.map((r) => r.what).join(", "));
  check("Erin signed in, recorded and signed out between Dana's recordings", visits.length > 0 && recordings.some((r) => r.who === ERIN));
  check("Dana signed out once with uploads still queued", visits.some((v) => v.danaQueued > 0 && (v.danaQuestion ?? "").includes("will wait on this computer")), visits.map((v) => `${v.danaQueued} queued`).join(", "));
  check("every clip of Erin's uploaded before she signed out", visits.every((v) => v.erinUploaded && v.erinQuestion === null));

  const { recordings: onService } = await service!.inspect<{ recordings: ServiceRecording[] }>("/__inspect/recordings");
  const { files } = await service!.inspect<{ files: Array<{ id: string; recordingId: string }> }>("/__inspect/drive");
  const byId = new Map(onService.map((r) => [r.id, r]));
  for (const who of [DANA, ERIN]) {
    const open = onService.filter((r) => r.account === who.email && r.kind === "session" && r.status === "open");
    check(`no recording session of ${nameOf(who)}'s left open`, open.length === 0, open.map((r) => r.id).join(", "));
  }

  let segments = 0;
  for (const [n, r] of recordings.entries()) {
    const name = `recording ${n + 1} (${nameOf(r.who)}'s)`;
    const session = byId.get(r.id);
    if (!session) {
      check(`${name} has its service session`, false, r.id);
      continue;
    }
    check(`${name} is in ${nameOf(r.who)}'s account`, session.account === r.who.email, session.account);
    const segs = session.segments ?? [];
    const indices = segs.map((s) => s.segmentIndex).sort((a, b) => a - b);
    const full = Math.floor((r.toMs - r.fromMs) / (segmentSeconds * 1000));
    check(`${name}: segments 0..${indices.length - 1} once each`, indices.every((v, i) => v === i), indices.join(","));
    check(`${name}: at least its ${full} whole segments`, indices.length >= full, `${indices.length} found`);
    check(`${name}: every segment on Drive, finalized`, segs.every((s) => s.driveFileId && s.finalized));
    // Each segment started while its own recording ran, and is in the same account.
    const outside = segs.filter((s) => {
      const t = Date.parse(`${byId.get(s.recordingId)?.startedAt ?? ""}Z`);
      // (The recorder starts a moment before the button reads Recording.)
      return !(t >= r.fromMs - 30_000 && t <= r.toMs + 5_000);
    });
    check(`${name}: every segment under the recording it belongs to`, outside.length === 0, outside.map((s) => s.segmentIndex).join(","));
    const elsewhere = segs.filter((s) => byId.get(s.recordingId)?.account !== r.who.email);
    check(`${name}: every segment in ${nameOf(r.who)}'s account only`, elsewhere.length === 0, elsewhere.map((s) => `${s.segmentIndex} under ${byId.get(s.recordingId)?.account}`).join(", "));
    segments += segs.length;
  }
  // Every Drive file belongs to a recording of the account that recorded it.
  const recordedBy = new Map(recordings.map((r) => [r.id, r.who.email]));
  const strays = files.filter((f) => {
    const rec = byId.get(f.recordingId);
    const session = rec?.kind === "session" ? rec.id : (rec?.sessionRecordingId ?? "");
    return !rec || !recordedBy.has(session) || rec.account !== recordedBy.get(session);
  });
  check("every Drive file in the account that recorded it", strays.length === 0, strays.map((f) => `${f.id} (recording ${f.recordingId}, ${byId.get(f.recordingId)?.account ?? "unknown"})`).join(", "));
  check("no Drive file beyond the recorded segments", files.length === segments, `${files.length} files, ${segments} segments`);

  // Sign-ins still open on the stand-in, by account (its state keeps token hashes only).
  await collectRequests();
  const state = JSON.parse(readFileSync(join(service!.dataDir, "state.json"), "utf8")) as {
    accessTokens?: Record<string, { email: string; sessionId: string }>;
    refreshTokens?: Record<string, { email: string; sessionId: string }>;
  };
  const signIns = (who: Who) => new Set([...Object.values(state.accessTokens ?? {}), ...Object.values(state.refreshTokens ?? {})].filter((t) => t.email === who.email).map((t) => t.sessionId)).size;
  check("no sign-in of Erin's left open", signIns(ERIN) === 0, `${signIns(ERIN)} open`);
  check("only Dana's current sign-in open", signIns(DANA) === 1, `${signIns(DANA)} open`);

  const refreshes = seen.filter((r) => r.path === "/api/desktop/auth/refresh" || r.path === "/auth/v1/token");
  const refused = refreshes.filter((r) => r.status !== 200);
  const pageRefused = warnings.filter((w) => w.includes("refresh refused"));
  check(
    "no refresh refused",
    refused.length === 0,
    `${refused.length} of ${refreshes.length} refused (${refused.map((r) => `${r.path} ${r.status} at ${new Date(r.time).toISOString()}`).join(", ")}), ${pageRefused.length} of them the page's (${pageRefused.filter((w) => w.includes("went on")).length} went on with the native side's newer pair)`,
  );
  let sessionEmail: string | null = null;
  try {
    sessionEmail = (JSON.parse(readFileSync(join(home, "data", bundleId, "desktop-session.json"), "utf8")) as { email?: string }).email ?? null;
  } catch {
    // no session file
  }
  check("Dana still signed in", (await dom.text(page, "[data-testid=main-screen]")) !== null && sessionEmail === DANA.email);

  const failed = results.filter(([, ok]) => !ok);
  for (const [name, , detail] of failed) console.log(`FAILED ${name}${detail ? ` (${detail})` : ""}`);
  if (failed.length) {
    // The run's moments and the app's own output (no token or password is ever in it),
    // kept for a look at what went wrong.
    const report = join(buildDir, "soak", `day-${seed}`);
    mkdirSync(report, { recursive: true });
    writeFileSync(join(report, "timeline.txt"), `${timeline.join("\n")}\n`);
    writeFileSync(join(report, "korvelle.log"), app.stderr());
    console.log(`day soak: the run's moments and Korvelle's output are in ${report}`);
  }
  const users = seen.filter((r) => r.path === "/auth/v1/user");
  const erins = recordings.filter((r) => r.who === ERIN).length;
  console.log(
    `day soak: ${recordings.length} recordings (${erins} of Erin's in ${visits.length} visits), ${segments} segments, ` +
      `${refreshes.length} refreshes, ${users.length} back-end user calls (${users.filter((r) => r.status !== 200).length} refused), ` +
      `${dropped} realtime sockets dropped, ${rejoins.length} rejoins`,
  );
  console.log(`${results.length - failed.length} passed, ${failed.length} failed`);
  expect(failed.map(([name, , detail]) => `${name}${detail ? ` (${detail})` : ""}`)).toEqual([]);
});
