// Signing in inside the real app: the page's sign-in reaches the service stand-in at
// the app's built-in address, the session survives restarts, and the upload worker
// gets the tokens without being told separately.
import { existsSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { backendAnonKey, buildDir, buildSetting, connect, type Connected, type Devservice, dom, invoke, recordingsFolder, stopSession, type RunningApp, startApp, startDevservice, startXvfb, waitFor, type Xvfb } from "./harness";
import { findSecrets } from "./secrets";

// The service address built into the page (KORVELLE_API_BASE).
function builtInPort(): number {
  return Number(new URL(buildSetting("KORVELLE_API_BASE") || "http://127.0.0.1:3000").port || 80);
}

let xvfb: Xvfb;
let service: Devservice | undefined;
let app: RunningApp | undefined;
let conn: Connected | undefined;
let home: string | undefined;

async function startService(dataDir?: string, extraArgs: string[] = []) {
  const port = builtInPort();
  try {
    service = await startDevservice(port, dataDir, extraArgs);
  } catch (e) {
    throw new Error(`the service stand-in cannot listen on 127.0.0.1:${port}, the app's built-in address (busy?); scripts/test runs these tests in a private network namespace: ${e}`);
  }
}

async function launch() {
  app = await startApp(xvfb.display, home);
  home = app.dataHome;
  conn = await connect(app);
  return conn.page;
}

async function quit() {
  await conn?.close();
  conn = undefined;
  if (app && app.proc.exitCode === null) {
    app.proc.kill("SIGTERM");
    expect(await app.exited).toEqual({ code: 0, signal: null });
  }
}

// Which screen start-up ended on.
async function screenAfterStartUp(page: Connected["page"]) {
  const handle = await page.waitForFunction(() => {
    if (document.querySelector('[data-testid="main-screen"]')) return "signed-in";
    if (document.querySelector("button[type=submit]")) return "sign-in";
    return false;
  });
  return handle.jsonValue();
}

async function signInWithForm(page: Connected["page"]) {
  await dom.type(page, "#sign-in-email", "dana.reyes@korvelle.test");
  await dom.type(page, "#sign-in-password", "korvelle-dev-1");
  await dom.click(page, "button[type=submit]");
  await dom.waitFor(page, "[data-testid=main-screen]");
}

const sessionFile = () => join(home!, "data", "app.korvelle.desktop", "desktop-session.json");

beforeAll(async () => {
  xvfb = await startXvfb();
  await startService();
});

afterAll(async () => {
  await stopSession({ conn, app, service, xvfb });
});

describe("signing in inside the app", () => {
  it("signs in with the sample account; the session file is private and the upload worker has the tokens", async () => {
    const page = await launch();
    expect(await screenAfterStartUp(page)).toBe("sign-in");
    await signInWithForm(page);
    expect(await dom.text(page, "[data-testid=main-screen]")).toContain("dana.reyes@korvelle.test");

    const stat = statSync(sessionFile());
    expect(stat.mode & 0o777).toBe(0o600);
    const stored = JSON.parse(readFileSync(sessionFile(), "utf8"));
    expect(stored).toMatchObject({ email: "dana.reyes@korvelle.test", userId: "usr_dana", profileId: "prof_dana" });
    expect(readFileSync(join(home!, "data", "app.korvelle.desktop", "api-base.txt"), "utf8")).toBe(`http://127.0.0.1:${builtInPort()}`);

    // A queued file goes all the way to Drive with no further call from the page.
    const clip = join(await recordingsFolder(app!), "korvelle-e2e-000.mp4");
    writeFileSync(clip, Buffer.alloc(64 * 1024, 3));
    const queued = await invoke(page, "enqueue_upload_job", { path: clip, durationSeconds: 12, startedAt: "2026-12-15T09:00:00", endedAt: "2026-12-15T09:00:12" });
    expect(queued.ok, JSON.stringify(queued.value)).toBe(true);
    const jobId = (queued.value as { id: string }).id;
    await waitFor("the upload to finish", async () => ((await invoke(page, "pending_upload_count")).value === 0 ? true : undefined), 60_000);
    const drive = (await (await fetch(`${service!.base}/__inspect/drive`)).json()) as { files: Array<{ size: number }> };
    expect(drive.files.some((f) => f.size === 64 * 1024)).toBe(true);
    const jobs = (await invoke(page, "list_upload_jobs")).value as Array<{ id: string }>;
    expect(jobs.find((j) => j.id === jobId)).toBeUndefined();

    // The tokens live in the session file and nowhere else Korvelle writes.
    const secrets = { "access token": stored.accessToken, "refresh token": stored.refreshToken, password: "korvelle-dev-1" };
    expect(findSecrets(secrets, [home!], { "stderr of the app": app!.stderr() })).toEqual([]);
  });

  it("starts signed in after a restart, without the form", async () => {
    await quit();
    const page = await launch();
    expect(await screenAfterStartUp(page)).toBe("signed-in");
  });

  it("starts signed in from the cached account view while the service is down", async () => {
    await quit();
    await service!.stop();
    const page = await launch();
    expect(await screenAfterStartUp(page)).toBe("signed-in");
    expect(await dom.text(page, "[data-testid=main-screen]")).toContain("dana.reyes@korvelle.test");
    expect(JSON.parse(readFileSync(sessionFile(), "utf8")).email).toBe("dana.reyes@korvelle.test");
  });

  it("signs out back to the form and removes the session file", async () => {
    await startService(service!.dataDir);
    const page = conn!.page;
    await dom.click(page, "[data-testid=sign-out]");
    await dom.waitFor(page, "button[type=submit]", "Sign In");
    await waitFor("the session file to go", () => {
      try {
        statSync(sessionFile());
        return undefined;
      } catch {
        return true;
      }
    });
  });

  it("a session revoked meanwhile sends the next start to the form and removes it", async () => {
    await signInWithForm(conn!.page);
    await quit();
    const { accessToken } = JSON.parse(readFileSync(sessionFile(), "utf8"));
    // Signing out everywhere (here through the sign-in back end) ends the desktop session too.
    const revoked = await fetch(`${service!.base}/auth/v1/logout?scope=global`, {
      method: "POST",
      headers: { Authorization: `Bearer ${accessToken}`, apikey: backendAnonKey(service!.dataDir) },
    });
    expect(revoked.status).toBe(204);
    const page = await launch();
    // The account view this start cached may show first, updating, until the service's
    // refusal ends it.
    await dom.waitFor(page, "button[type=submit]", "Sign In", 30_000);
    expect(await dom.text(page, "[data-testid=main-screen]")).toBeNull();
    expect(existsSync(sessionFile())).toBe(false);
  });
});

// The page's sign-in back end is a build setting. After scripts/run the build names the
// stand-in at the service address with the key of the secret in build/run/devservice;
// only such a build can finish a Google sign-in against a stand-in started here.
const runSecret = join(buildDir, "run", "devservice", "jwt-secret");
const backendIsStandIn = () =>
  buildSetting("KORVELLE_SUPABASE_URL") === `http://127.0.0.1:${builtInPort()}` &&
  existsSync(runSecret) &&
  backendAnonKey(join(buildDir, "run", "devservice"), ["--jwt-secret-file", runSecret]) === buildSetting("KORVELLE_SUPABASE_ANON_KEY");

describe.runIf(backendIsStandIn())("Google sign-in inside the app", () => {
  it("goes to the account chooser in the app's own window and comes back signed in", async () => {
    await quit();
    await service!.stop();
    await startService(service!.dataDir, ["--jwt-secret-file", runSecret]);
    const page = await launch();
    expect(await screenAfterStartUp(page)).toBe("sign-in");
    const buttons = await page.evaluate(() => [...document.querySelectorAll("button")].map((b) => b.textContent));
    const google = buttons.findIndex((t) => t?.includes("Continue with Google"));
    await page.evaluate((i) => (document.querySelectorAll("button")[i] as HTMLButtonElement).click(), google);
    await page.waitForURL(/\/auth\/v1\/authorize\?/);
    expect(new URL(page.url()).searchParams.get("redirect_to")).toBe("korvelle://app/auth/callback");
    // The code flow: only this window's verifier turns the code that comes back into a session.
    expect(new URL(page.url()).searchParams.get("code_challenge_method")).toBe("s256");
    await page.evaluate(() => {
      const choice = [...document.querySelectorAll("form")].find((f) => f.querySelector('input[name=email]')?.getAttribute("value") === "dana.reyes@korvelle.test");
      choice!.submit();
    });
    await page.waitForURL(/^korvelle:\/\/app\/$/, { timeout: 30_000 });
    await dom.waitFor(page, "[data-testid=main-screen]");
    expect(JSON.parse(readFileSync(sessionFile(), "utf8"))).toMatchObject({ email: "dana.reyes@korvelle.test", profileId: "prof_dana" });
  });
});
