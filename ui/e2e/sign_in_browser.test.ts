// The page outside the desktop app: served by Vite, shown in Debian's Chromium, signing
// in against the real service stand-in.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { backendAnonKey, type Devservice, freePort, launchChromium, startDevservice, startPageServer } from "./harness";

// The callback screen's refusals (ui/src/app/callback.ts).
const NOT_STARTED = "This sign-in was not started in this window, so it was refused. Use Continue with Google to sign in.";

let service: Devservice;
let chromium: Awaited<ReturnType<typeof launchChromium>>;
let browser: Browser;
let plain: Awaited<ReturnType<typeof startPageServer>>;
// The page server of the Google sign-in: the stand-in sends the browser back to it only.
let googlePort: number;

beforeAll(async () => {
  googlePort = await freePort();
  service = await startDevservice(0, undefined, ["--redirect-url", `http://127.0.0.1:${googlePort}/auth/callback`]);
  plain = await startPageServer({ VITE_KORVELLE_API_BASE: service.base, VITE_KORVELLE_SUPABASE_URL: "", VITE_KORVELLE_SUPABASE_ANON_KEY: "" });
  chromium = await launchChromium();
  browser = chromium.browser;
});

afterAll(async () => {
  await chromium?.close();
  await plain?.close();
  await service?.stop();
  service?.remove();
});

async function freshPage(url: string): Promise<Page> {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(url);
  return page;
}

const form = (page: Page) => ({
  email: page.getByLabel("Email"),
  password: page.getByLabel("Password", { exact: true }),
  signIn: page.getByRole("button", { name: "Sign In" }),
  google: page.getByRole("button", { name: "Continue with Google" }),
  error: page.getByRole("alert"),
});

describe("sign-in screen in a browser", () => {
  it("shows its parts in order, in the dark theme, with no error line", async () => {
    const page = await freshPage(plain.url);
    const f = form(page);
    await f.signIn.waitFor();
    expect(await page.title()).toBe("Korvelle");
    const texts = await page.locator("main").innerText();
    const order = ["Korvelle", "Sign in to start recording", "Email", "Password", "Show", "Sign In", "or", "Continue with Google"];
    // Each part is found after the one before it.
    let from = 0;
    const missing = order.filter((t) => {
      const i = texts.indexOf(t, from);
      if (i < 0) return true;
      from = i + t.length;
      return false;
    });
    expect(missing).toEqual([]);
    expect(await f.error.count()).toBe(0);
    expect(await f.password.getAttribute("placeholder")).toBe("Enter your password");
    expect(await f.email.getAttribute("type")).toBe("email");
    const look = await page.evaluate(() => {
      const body = getComputedStyle(document.body);
      const button = getComputedStyle(document.querySelector("button[type=submit]")!);
      return { color: body.color, select: body.userSelect || (body as unknown as { webkitUserSelect: string }).webkitUserSelect, font: body.fontFamily, accent: button.backgroundColor, radius: button.borderRadius, fade: getComputedStyle(document.querySelector("main")!).animationDuration };
    });
    expect(look).toMatchObject({ color: "rgb(244, 247, 251)", select: "none", accent: "rgb(34, 197, 94)", radius: "14px", fade: "0.42s" });
    expect(look.font).toContain("Outfit");
    // The bundled font is really used, not a fallback.
    expect(await page.evaluate(async () => (await document.fonts.load("16px Outfit")).length > 0 && document.fonts.check("16px Outfit"))).toBe(true);
    await page.context().close();
  });

  it("switches the password between hidden and shown", async () => {
    const page = await freshPage(plain.url);
    const f = form(page);
    await f.password.fill("secret");
    expect(await f.password.getAttribute("type")).toBe("password");
    await page.getByRole("button", { name: "Show password" }).click();
    expect(await f.password.getAttribute("type")).toBe("text");
    const hide = page.getByRole("button", { name: "Hide password" });
    expect(await hide.innerText()).toBe("Hide");
    await hide.click();
    expect(await f.password.getAttribute("type")).toBe("password");
    await page.context().close();
  });

  it.each([
    ["", "korvelle-dev-1", "Enter your email and password."],
    ["   ", "korvelle-dev-1", "Enter your email and password."],
    ["dana.reyes@korvelle.test", "", "Enter your email and password."],
    ["dana.reyes@korvelle.test", "wrong password", "Invalid email or password."],
    ["dana.reyes@korvelle.test", "   ", "Invalid email or password."],
  ])("e-mail %j and password %j show %j", async (email, password, text) => {
    const page = await freshPage(plain.url);
    const f = form(page);
    await f.email.fill(email);
    await f.password.fill(password);
    await f.password.press("Enter");
    await expect.poll(() => f.error.innerText().catch(() => "")).toBe(text);
    expect(await f.signIn.isEnabled()).toBe(true);
    await page.context().close();
  });

  it("says Google sign-in is not configured when the build names no back end", async () => {
    const page = await freshPage(plain.url);
    const f = form(page);
    await f.google.click();
    await expect.poll(() => f.error.innerText().catch(() => "")).toBe("Google sign-in is not configured.");
    await page.context().close();
  });

  it("signs in with the sample account, stays signed in across a reload, and signs out", async () => {
    const page = await freshPage(plain.url);
    const f = form(page);
    await f.email.fill("  dana.reyes@korvelle.test ");
    await f.password.fill("korvelle-dev-1");
    // Hold the answer so the busy state can be seen.
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    await page.route("**/api/desktop/auth/login", async (route) => {
      await held;
      await route.continue();
    });
    await f.signIn.click();
    await page.getByRole("button", { name: "Signing in…" }).waitFor();
    expect(await Promise.all([f.email.isDisabled(), f.password.isDisabled(), f.google.isDisabled(), page.getByRole("button", { name: "Show password" }).isDisabled()])).toEqual([true, true, true, true]);
    release();
    await page.getByTestId("main-screen").waitFor();
    expect(await page.getByTestId("main-screen").innerText()).toContain("dana.reyes@korvelle.test");
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("korvelle.desktop.session") ?? "null"));
    expect(stored).toMatchObject({ email: "dana.reyes@korvelle.test", profileId: "prof_dana" });
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem("korvelle.desktop.me") ?? "null")?.profileId)).toBe("prof_dana");
    await page.reload();
    await page.getByTestId("main-screen").waitFor();
    await page.getByRole("button", { name: "Sign out" }).click();
    await f.signIn.waitFor();
    expect(await page.evaluate(() => localStorage.getItem("korvelle.desktop.session"))).toBeNull();
    await page.context().close();
  });

  it("the callback page says the back end is not configured", async () => {
    const page = await freshPage(`${plain.url}/auth/callback`);
    await expect.poll(() => page.getByRole("status").innerText()).toBe("Supabase is not configured.");
    await page.context().close();
  });
});

describe("callback with a back end configured", () => {
  let configured: Awaited<ReturnType<typeof startPageServer>>;
  beforeAll(async () => {
    // An address nobody answers: without a session in the address the client asks no one.
    configured = await startPageServer({ VITE_KORVELLE_API_BASE: service.base, VITE_KORVELLE_SUPABASE_URL: "http://127.0.0.1:9", VITE_KORVELLE_SUPABASE_ANON_KEY: "test-anon-key" });
  });
  afterAll(async () => configured?.close());

  it("refuses a callback this window did not start, with tokens or a code in the address", async () => {
    for (const address of [`${configured.url}/auth/callback/`, `${configured.url}/auth/callback#access_token=at&expires_in=3600&refresh_token=rt&token_type=bearer`, `${configured.url}/auth/callback?code=c1`]) {
      const page = await freshPage(address);
      await expect.poll(() => page.getByRole("status").innerText(), { timeout: 10_000 }).toBe(NOT_STARTED);
      expect(await page.evaluate(() => localStorage.getItem("korvelle.desktop.session"))).toBeNull();
      await page.context().close();
    }
  });
});

describe("Google sign-in through the back end stand-in", () => {
  let google: Awaited<ReturnType<typeof startPageServer>>;
  beforeAll(async () => {
    google = await startPageServer({ VITE_KORVELLE_API_BASE: service.base, VITE_KORVELLE_SUPABASE_URL: service.base, VITE_KORVELLE_SUPABASE_ANON_KEY: backendAnonKey(service.dataDir) }, googlePort);
  });
  afterAll(async () => google?.close());

  it("goes through the account chooser and back to the signed-in app", async () => {
    const page = await freshPage(google.url);
    await form(page).google.click();
    await page.waitForURL(/\/auth\/v1\/authorize\?/);
    expect(new URL(page.url()).searchParams.get("redirect_to")).toBe(`${google.url}/auth/callback`);
    // The code flow: only this window's verifier turns the code that comes back into a session.
    expect(new URL(page.url()).searchParams.get("code_challenge_method")).toBe("s256");
    await page.getByRole("button", { name: /dana\.reyes@korvelle\.test/ }).click();
    await page.getByTestId("main-screen").waitFor();
    expect(page.url()).toBe(`${google.url}/`);
    expect(await page.getByTestId("main-screen").innerText()).toContain("dana.reyes@korvelle.test");
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("korvelle.desktop.session") ?? "null"));
    expect(stored).toMatchObject({ email: "dana.reyes@korvelle.test", userId: "usr_dana", profileId: "prof_dana" });
    await page.context().close();
  });

  it("a cancelled choice ends on the failure text", async () => {
    const page = await freshPage(google.url);
    await form(page).google.click();
    await page.waitForURL(/\/auth\/v1\/authorize\?/);
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.waitForURL(/\/auth\/callback/);
    await expect.poll(() => page.getByRole("status").innerText(), { timeout: 10_000 }).toBe("Google sign-in failed.");
    expect(await page.evaluate(() => localStorage.getItem("korvelle.desktop.session"))).toBeNull();
    await page.context().close();
  });
});
