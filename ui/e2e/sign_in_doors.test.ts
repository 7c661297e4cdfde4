// What a page shown in the app's main window cannot do: sign the app in with tokens it
// hands over in the callback address, or show another site in the window.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { backendConfigured, buildDir, connect, type Connected, type Devservice, dom, type RunningApp, startApp, startBuiltInDevservice, startHttpServer, startXvfb, stopSession, waitFor, type Xvfb } from "./harness";

// The callback screen's texts (ui/src/app/callback.ts).
const TEXTS = {
  notConfigured: "Supabase is not configured.",
  notStarted: "This sign-in was not started in this window, so it was refused. Use Continue with Google to sign in.",
  alreadySignedIn: "You are already signed in. Sign out first to sign in with another account.",
};

let xvfb: Xvfb;
let service: Devservice;
let app: RunningApp | undefined;
let conn: Connected | undefined;
let home: string | undefined;
let opened: string;

beforeAll(async () => {
  xvfb = await startXvfb();
  // After scripts/run the page's back end key is made from this secret: with it the app's
  // back end client talks to this stand-in as to the hosted one.
  const runSecret = join(buildDir, "run", "devservice", "jwt-secret");
  service = await startBuiltInDevservice(undefined, existsSync(runSecret) ? ["--jwt-secret-file", runSecret] : []);
  await launch();
});

afterAll(async () => {
  await stopSession({ conn, app, service, xvfb });
});

// Starts the app with a stand-in for the desktop's launcher (xdg-open) that notes
// every address it is given.
async function launch() {
  home = mkdtempSync(join(tmpdir(), "korvelle-e2e-"));
  const launcherDir = join(home, "bin");
  mkdirSync(launcherDir, { recursive: true });
  opened = join(home, "opened.txt");
  writeFileSync(join(launcherDir, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`);
  chmodSync(join(launcherDir, "xdg-open"), 0o755);
  app = await startApp(xvfb.display, home, { env: { PATH: `${launcherDir}:${process.env.PATH}` } });
  conn = await connect(app);
  return app;
}

const sessionFile = () => join(home!, "data", "app.korvelle.desktop", "desktop-session.json");
const storedSession = () => (existsSync(sessionFile()) ? JSON.parse(readFileSync(sessionFile(), "utf8")) : null);

async function login() {
  const r = await fetch(`${service.base}/api/desktop/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: "dana.reyes@korvelle.test", password: "korvelle-dev-1" }),
  });
  expect(r.status).toBe(200);
  return (await r.json()) as { accessToken: string; refreshToken: string; expiresAt: number };
}

// Sets the main window's address as a page shown in it could, and waits for the
// callback screen's last word.
async function forgeCallback(page: Connected["page"], tokens: { accessToken: string; refreshToken: string }, expected: string) {
  const forged = `korvelle://app/auth/callback#access_token=${tokens.accessToken}&expires_in=3600&refresh_token=${tokens.refreshToken}&token_type=bearer`;
  await page.evaluate((url) => (location.href = url), forged);
  await page.waitForURL(/^korvelle:\/\/app\/auth\/callback/);
  await dom.waitFor(page, "[role=status]", expected);
  // It stays refused: nothing goes on to the app's start.
  await new Promise((r) => setTimeout(r, 1500));
  expect(await dom.text(page, "[role=status]")).toBe(expected);
  expect(page.url()).toMatch(/^korvelle:\/\/app\/auth\/callback/);
}

describe("a sign-in callback the window did not start", () => {
  it("is refused while signed out: no session is stored", async () => {
    const page = conn!.page;
    await dom.waitFor(page, "button[type=submit]");
    await forgeCallback(page, await login(), backendConfigured() ? TEXTS.notStarted : TEXTS.notConfigured);
    expect(storedSession()).toBeNull();
  });

  it("never replaces the session of a signed-in window", async () => {
    const page = conn!.page;
    await page.evaluate(() => (location.href = "korvelle://app/"));
    await dom.waitFor(page, "button[type=submit]");
    await dom.type(page, "#sign-in-email", "dana.reyes@korvelle.test");
    await dom.type(page, "#sign-in-password", "korvelle-dev-1");
    await dom.click(page, "button[type=submit]");
    await dom.waitFor(page, "[data-testid=main-screen]");
    const mine = storedSession();
    expect(mine?.accessToken).toBeTruthy();
    await forgeCallback(page, await login(), backendConfigured() ? TEXTS.alreadySignedIn : TEXTS.notConfigured);
    expect(storedSession()).toEqual(mine);
  });
});

describe("the main window's addresses", () => {
  it("does not show a foreign address; the address opens in the user's browser instead", async () => {
    let hits = 0;
    const foreign = await startHttpServer((_req, res) => {
      hits++;
      res.writeHead(200, { "Content-Type": "text/html" }).end("<title>foreign</title>");
    });
    try {
      const page = conn!.page;
      const before = page.url();
      expect(before).toMatch(/^korvelle:\/\/app\//);
      await page.evaluate((url) => (location.href = url), `${foreign.url}/elsewhere?x=1`);
      const launched = await waitFor("the desktop's launcher", () => (existsSync(opened) ? readFileSync(opened, "utf8") : undefined), 15_000);
      expect(launched.trim()).toBe(`${foreign.url}/elsewhere?x=1`);
      // A local file is neither shown nor handed on.
      await page.evaluate(() => (location.href = "file:///etc/passwd"));
      await new Promise((r) => setTimeout(r, 1000));
      expect(readFileSync(opened, "utf8").trim()).toBe(`${foreign.url}/elsewhere?x=1`);
      expect(page.url()).toBe(before);
      expect(await page.evaluate(() => document.title)).toBe("Korvelle");
      expect(hits).toBe(0);
    } finally {
      await foreign.close();
    }
  });
});
