// Tokens that expire while the page shows, in a browser against the service and back end
// stand-in with short-lived tokens and strict rotation (a refresh token works once): the
// realtime socket dropping and coming back after the access token expired (a laptop
// waking, a Wi-Fi roam) must not sign the user out.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type BrowserStand, channelsJoined, type Devservice, startBrowserStand, waitFor } from "./harness";

const DANA = "dana.reyes@korvelle.test";
const TOKEN_SECONDS = 6;
let service: Devservice;
let stand: BrowserStand | undefined;
let browser: Browser;
let server: BrowserStand["server"];

const post = (path: string) => fetch(`${service.base}${path}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });

interface Logged {
  seq: number;
  method: string;
  path: string;
  status: number;
}
const requests = async () => (await service.inspect<{ requests: Logged[] }>("/__inspect/requests")).requests;
// Refreshes through either door: the service's and the back end's.
const refreshes = async () => (await requests()).filter((r) => r.path === "/api/desktop/auth/refresh" || r.path === "/auth/v1/token");

beforeAll(async () => {
  stand = await startBrowserStand(["--token-lifetime", String(TOKEN_SECONDS), "--refresh-reuse", "0"]);
  ({ service, server, browser } = stand);
});

afterAll(async () => {
  await stand?.close();
});

async function signedIn(): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 520, height: 720 } });
  const page = await context.newPage();
  await page.goto(server.url);
  await page.getByLabel("Email").fill(DANA);
  await page.getByLabel("Password", { exact: true }).fill("korvelle-dev-1");
  await page.getByRole("button", { name: "Sign In" }).click();
  await page.getByTestId("main-screen").waitFor();
  return page;
}

describe("tokens in a browser", () => {
  it("the realtime socket coming back after the token expired keeps the user signed in, with no refresh refused", async () => {
    const page = await signedIn();
    await waitFor("both channels to join", async () => ((await channelsJoined(service)) === 2 ? true : undefined));
    // Asleep longer than a token lives, then the network comes back.
    await new Promise((r) => setTimeout(r, (TOKEN_SECONDS + 1) * 1000));
    await post("/__control/realtime/drop");
    await waitFor("the channels to join again", async () => ((await channelsJoined(service)) === 2 ? true : undefined), 30_000);
    // The window comes back into view: the account reloads.
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await waitFor("the account to load after the wake", async () => {
      const after = (await requests()).filter((r) => r.path === "/api/desktop/me");
      return after.at(-1)?.status === 200 ? true : undefined;
    }, 20_000);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await new Promise((r) => setTimeout(r, 1500));
    expect(await page.getByTestId("main-screen").count()).toBe(1);
    expect((await refreshes()).filter((r) => r.status !== 200)).toEqual([]);
    expect((await refreshes()).length).toBeGreaterThan(0);
    // The page keeps the newest pair: a reload starts signed in.
    await page.reload();
    await page.getByTestId("main-screen").waitFor();
    await page.context().close();
  });
});
