// Google sign-in, sessions and refresh through the back end's own client, against
// the real stand-in; the tokens work on the desktop endpoints too.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ada, bearer, ben, claims, inBrowserAt, startStandIn, type StandIn } from "./standin";

let svc: StandIn;
beforeAll(async () => {
  svc = await startStandIn(["--refresh-reuse", "0"]);
});
afterAll(async () => {
  await svc?.stop();
});

const callback = "http://localhost:5173/auth/callback";

// Opens the consent page for `redirectTo` and answers the form of `email`
// (or the cancel form); answers the consent page text and the redirect.
async function chooseAccount(redirectTo: string, email: string | "cancel", client = svc.client()) {
  const { data, error } = await client.auth.signInWithOAuth({
    provider: "google",
    options: { redirectTo, skipBrowserRedirect: true },
  });
  expect(error).toBeNull();
  const page = await fetch(data.url!);
  const html = await page.text();
  expect(page.status, html).toBe(200);
  const request = /name="request" value="([0-9a-f]+)"/.exec(html)![1];
  const form = email === "cancel" ? `request=${request}&cancel=1` : `request=${request}&email=${encodeURIComponent(email)}`;
  const answer = await fetch(`${svc.url}/auth/v1/authorize/consent`, {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: form,
    redirect: "manual",
  });
  return { html, request, status: answer.status, location: answer.headers.get("location") ?? "" };
}

describe("Google sign-in", () => {
  it("goes through the consent page and lands on the callback with a session the client reads", async () => {
    const chosen = await chooseAccount(callback, ada.email);
    expect(chosen.html).toContain(ada.email);
    expect(chosen.html).toContain(ben.email);
    expect(chosen.status).toBe(303);
    expect(chosen.location.startsWith(`${callback}#access_token=`)).toBe(true);

    const session = await inBrowserAt(chosen.location, async (win) => {
      const client = svc.client();
      const { data, error } = await client.auth.getSession();
      expect(error).toBeNull();
      expect(win.location.hash).toBe(""); // the tokens leave the address
      return data.session;
    });
    expect(session?.user.email).toBe(ada.email);
    expect(session?.user.id).toBe(ada.userId);
    expect(session?.refresh_token).toBeTruthy();
    expect(session!.expires_at! * 1000).toBeGreaterThan(Date.now());
    expect(claims(session!.access_token)).toMatchObject({ sub: ada.userId, email: ada.email, role: "authenticated" });

    // The same token opens the desktop endpoints.
    const me = await svc.call("GET", "/api/desktop/me", undefined, bearer(session!.access_token));
    expect(me.status).toBe(200);
    expect(me.json.profile.id).toBe(ada.profileId);
  });

  it("answers a consent request once, and a cancel as an error the client reports", async () => {
    const chosen = await chooseAccount("korvelle://app/auth/callback", ben.email);
    expect(chosen.location.startsWith("korvelle://app/auth/callback#access_token=")).toBe(true);
    const again = await fetch(`${svc.url}/auth/v1/authorize/consent`, {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: `request=${chosen.request}&email=${encodeURIComponent(ben.email)}`,
      redirect: "manual",
    });
    expect(again.status).toBe(400);

    const cancelled = await chooseAccount(callback, "cancel");
    expect(cancelled.location).toContain("#error=access_denied");
    await inBrowserAt(cancelled.location, async () => {
      const client = svc.client();
      const { error } = await client.auth.initialize();
      expect(error?.message).toBe("The user cancelled Google sign-in");
      expect((await client.auth.getSession()).data.session).toBeNull();
    });
  });

  it("signs in with the code flow: the code is exchanged once, and only with the verifier of the client that started", async () => {
    const starter = svc.client({}, "pkce");
    const chosen = await chooseAccount(callback, ada.email, starter);
    expect(chosen.status).toBe(303);
    const code = new URL(chosen.location).searchParams.get("code")!;
    expect(chosen.location).toBe(`${callback}?code=${code}`);

    // Another client, with a verifier of its own, cannot use the code ...
    const other = svc.client({}, "pkce");
    await other.auth.signInWithOAuth({ provider: "google", options: { redirectTo: callback, skipBrowserRedirect: true } });
    const stolen = await other.auth.exchangeCodeForSession(code);
    expect(stolen.error?.message).toBe("code challenge does not match previously saved code verifier");
    expect(stolen.data.session).toBeNull();

    // ... and it went with that attempt: a code is taken once.
    const late = await starter.auth.exchangeCodeForSession(code);
    expect(late.error).toBeTruthy();

    const again = await chooseAccount(callback, ada.email, starter);
    const { data, error } = await starter.auth.exchangeCodeForSession(new URL(again.location).searchParams.get("code")!);
    expect(error).toBeNull();
    expect(data.session?.user.email).toBe(ada.email);
    expect((await svc.call("GET", "/api/desktop/me", undefined, bearer(data.session!.access_token))).status).toBe(200);
  });

  it("sends the browser back only to the listed addresses, compared whole", async () => {
    const cases: [string, number][] = [
      ["korvelle://app/auth/callback", 200],
      ["http://127.0.0.1:5173/auth/callback", 200],
      ["http://localhost:5173/auth/callback", 200],
      ["http://[::1]:5173/auth/callback", 400],
      ["http://127.0.0.1:9999/steal", 400],
      ["HTTP://LOCALHOST:5173/auth/callback", 400],
      ["korvelle://app/anything/else", 400],
      ["korvelle://app/auth/callback\r\nX-Injected: 1", 400],
      ["https://evil.example/auth/callback", 400],
      ["http://127.0.0.1@evil.example/auth/callback", 400],
      ["http://localhost.evil.example/auth/callback", 400],
      ["korvelle://other/auth/callback", 400],
      ["javascript:alert(1)", 400],
    ];
    for (const [redirect, status] of cases) {
      const r = await fetch(`${svc.url}/auth/v1/authorize?provider=google&redirect_to=${encodeURIComponent(redirect)}`);
      expect(r.status, redirect).toBe(status);
    }
    const other = await fetch(`${svc.url}/auth/v1/authorize?provider=github&redirect_to=${encodeURIComponent(callback)}`);
    expect(other.status).toBe(400);
  });
});

describe("sessions", () => {
  it("takes the desktop login's tokens with setSession", async () => {
    const t = await svc.login(ben);
    const client = svc.client();
    const { data, error } = await client.auth.setSession({ access_token: t.accessToken, refresh_token: t.refreshToken });
    expect(error).toBeNull();
    expect(data.user?.email).toBe(ben.email);
    const { data: got } = await client.auth.getSession();
    expect(got.session?.access_token).toBe(t.accessToken);
    expect(got.session?.expires_at).toBe(t.expiresAt);
  });

  it("rotates tokens through the back end's refresh, and the desktop endpoints take the new ones", async () => {
    const t = await svc.login(ada);
    const client = svc.client();
    await client.auth.setSession({ access_token: t.accessToken, refresh_token: t.refreshToken });
    const { data, error } = await client.auth.refreshSession();
    expect(error).toBeNull();
    const fresh = data.session!;
    expect(fresh.access_token).not.toBe(t.accessToken);
    expect(fresh.refresh_token).not.toBe(t.refreshToken);
    expect(fresh.user.email).toBe(ada.email);

    expect((await svc.call("GET", "/api/desktop/me", undefined, bearer(fresh.access_token))).status).toBe(200);
    // The old refresh token was used up (no reuse grace in this run) ...
    const old = await svc.call("POST", "/api/desktop/auth/refresh", { refreshToken: t.refreshToken });
    expect(old.status).toBe(401);
    // ... and the new one goes on through the desktop endpoint.
    const next = await svc.call("POST", "/api/desktop/auth/refresh", { refreshToken: fresh.refresh_token });
    expect(next.status).toBe(200);
  });

  it("signs out: the session's tokens stop working everywhere", async () => {
    const t = await svc.login(ben);
    const client = svc.client();
    await client.auth.setSession({ access_token: t.accessToken, refresh_token: t.refreshToken });
    expect((await client.auth.signOut()).error).toBeNull();
    expect((await client.auth.getSession()).data.session).toBeNull();
    expect((await svc.call("GET", "/api/desktop/me", undefined, bearer(t.accessToken))).status).toBe(401);
    expect((await svc.call("POST", "/api/desktop/auth/refresh", { refreshToken: t.refreshToken })).status).toBe(401);
  });

  it("refuses forged, unsigned and foreign tokens, and requests without the public key", async () => {
    const t = await svc.login(ada);
    const [head, , sig] = t.accessToken.split(".");
    const body = (c: object) => Buffer.from(JSON.stringify(c)).toString("base64url");
    const forged = `${head}.${body({ ...claims(t.accessToken), email: ben.email, sub: ben.userId })}.${sig}`;
    const unsigned = `${Buffer.from('{"alg":"none","typ":"JWT"}').toString("base64url")}.${body(claims(t.accessToken))}.`;
    for (const token of [forged, unsigned, svc.anonKey]) {
      const me = await svc.call("GET", "/api/desktop/me", undefined, bearer(token));
      expect(me.status).toBe(401);
      expect(me.json.error).toBe("Invalid access token.");
      const user = await svc.call("GET", "/auth/v1/user", undefined, { ...bearer(token), apikey: svc.anonKey });
      expect(user.status).toBe(403);
    }
    const noKey = await svc.call("GET", "/auth/v1/user", undefined, bearer(t.accessToken));
    expect(noKey.status).toBe(401);
    const userKey = await svc.call("GET", "/auth/v1/user", undefined, { ...bearer(t.accessToken), apikey: t.accessToken });
    expect(userKey.status).toBe(401);
    const ok = await svc.call("GET", "/auth/v1/user", undefined, { ...bearer(t.accessToken), apikey: svc.anonKey });
    expect(ok.status).toBe(200);
    expect(ok.json.email).toBe(ada.email);
  });

  it("answers the browser's preflight for the client's headers", async () => {
    const r = await fetch(`${svc.url}/auth/v1/token?grant_type=refresh_token`, {
      method: "OPTIONS",
      headers: { Origin: "http://localhost:5173", "Access-Control-Request-Headers": "apikey, authorization, x-client-info, x-supabase-api-version, content-type" },
    });
    expect(r.status).toBe(204);
    const allowed = r.headers.get("access-control-allow-headers")!.toLowerCase();
    for (const h of ["apikey", "authorization", "x-client-info", "x-supabase-api-version", "content-type"]) expect(allowed).toContain(h);
    expect(r.headers.get("access-control-allow-origin")).toBe("*");
  });
});
