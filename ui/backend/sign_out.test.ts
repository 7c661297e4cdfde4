// The page's sign-out against the real back end client and the stand-in: the sign-in is
// ended with its last access token, then the client forgets its session without a
// request — never a refresh with the refresh token of the sign-in just ended, which the
// client's own sign-out sends for a session close to expiry.
import { createClient, type SupabaseClientOptions } from "@supabase/supabase-js";
import WebSocket from "ws";
import { afterAll, beforeAll, expect, it } from "vitest";
import { forgetBackendSession, makeBackend, revokeSignIn } from "../src/service/backend";
import { ada, bearer, startStandIn, type StandIn } from "./standin";

let svc: StandIn;
beforeAll(async () => {
  // Tokens that live 30 s: always within the client's 90 s refresh margin.
  svc = await startStandIn(["--refresh-reuse", "0", "--token-lifetime", "30"]);
});
afterAll(async () => {
  await svc?.stop();
});

const requests = async () => ((await svc.call("GET", "/__inspect/requests")).json.requests as Array<{ path: string; status: number }>).map((r) => `${r.path} ${r.status}`);

it("ends the sign-in once and sends nothing after it", async () => {
  const t = await svc.login(ada);
  // Node 20 has no WebSocket of its own; the page uses the browser's.
  const backend = makeBackend((url, key, options) => createClient(url, key, { ...options, realtime: { transport: WebSocket as never } } as SupabaseClientOptions<"public">), svc.url, svc.anonKey);
  expect((await backend.auth.setSession({ access_token: t.accessToken, refresh_token: t.refreshToken })).error).toBeNull();
  const before = (await requests()).length;

  await revokeSignIn(backend, t.accessToken);
  await forgetBackendSession(backend);

  expect((await requests()).slice(before)).toEqual(["/auth/v1/logout 204"]);
  expect((await backend.auth.getSession()).data.session).toBeNull();
  expect((await svc.call("GET", "/api/desktop/me", undefined, bearer(t.accessToken))).status).toBe(401);
});
