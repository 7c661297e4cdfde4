// Live change channels through the back end's own client against the real stand-in:
// joins, notices for one profile only, token checks at join, fault knobs and bad input.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { RealtimeChannel, SupabaseClient } from "@supabase/supabase-js";
import WebSocket from "ws";
import { ada, ben, startStandIn, type StandIn } from "./standin";

let svc: StandIn;
beforeAll(async () => {
  svc = await startStandIn(["--max-json-bytes", "4096"]);
});
afterAll(async () => {
  await svc?.stop();
});

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function until<T>(what: string, probe: () => T | undefined | false | Promise<T | undefined | false>, timeoutMs = 10_000): Promise<T> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

interface Listening {
  channel: RealtimeChannel;
  statuses: string[];
  errors: string[];
  notices: any[];
}

// Signs a client in with the desktop login's tokens, as the page does, and
// opens one channel the page's way.
async function signedIn(who = ada, realtime: { timeout?: number } = {}): Promise<SupabaseClient> {
  const t = await svc.login(who);
  const client = svc.client(realtime);
  const { error } = await client.auth.setSession({ access_token: t.accessToken, refresh_token: t.refreshToken });
  expect(error).toBeNull();
  await client.realtime.setAuth(t.accessToken);
  return client;
}

function listen(client: SupabaseClient, kind: "shifts" | "quota", profileId: string): Listening {
  const out: Listening = { statuses: [], errors: [], notices: [] } as any;
  const table = kind === "shifts" ? "shifts" : "recordings";
  const column = kind === "shifts" ? "employee_id" : "staff_id";
  out.channel = client
    .channel(`desktop-${kind}:${profileId}`)
    .on("postgres_changes" as any, { event: "*", schema: "public", table, filter: `${column}=eq.${profileId}` }, (p: any) =>
      out.notices.push(p),
    )
    .subscribe((status, err) => {
      out.statuses.push(status);
      if (err) out.errors.push(err.message);
    });
  return out;
}

const control = (path: string, body: unknown = {}) => svc.call("POST", path, body);
const inspect = async () => (await svc.call("GET", "/__inspect/realtime")).json;

describe("change channels", () => {
  it("subscribe, and a change reaches only the channels of its profile, once", async () => {
    const adaClient = await signedIn(ada);
    const benClient = await signedIn(ben);
    const adaShifts = listen(adaClient, "shifts", ada.profileId);
    const adaQuota = listen(adaClient, "quota", ada.profileId);
    const benShifts = listen(benClient, "shifts", ben.profileId);
    // Ada listening on Ben's rows hears nothing: rows are seen by their owner only.
    const spy = listen(adaClient, "shifts", ben.profileId);
    for (const l of [adaShifts, adaQuota, benShifts, spy]) await until("SUBSCRIBED", () => l.statuses.includes("SUBSCRIBED"));

    const channels = (await inspect()).channels;
    expect(channels).toEqual(
      expect.arrayContaining([
        expect.objectContaining({
          topic: `realtime:desktop-shifts:${ada.profileId}`,
          account: ada.email,
          postgresChanges: [expect.objectContaining({ table: "shifts", filter: `employee_id=eq.${ada.profileId}` })],
        }),
        expect.objectContaining({
          topic: `realtime:desktop-quota:${ada.profileId}`,
          postgresChanges: [expect.objectContaining({ table: "recordings", filter: `staff_id=eq.${ada.profileId}` })],
        }),
      ]),
    );

    const patch = await control("/__control/account", {
      email: ada.email,
      patch: { shifts: [{ id: "late", days: "daily", isAnytime: true, hours: 4 }] },
    });
    expect(patch.status).toBe(200);
    await until("the shift notice", () => adaShifts.notices.length > 0);
    await sleep(400);
    expect(adaShifts.notices).toHaveLength(1);
    expect(adaShifts.notices[0]).toMatchObject({ schema: "public", table: "shifts", eventType: "UPDATE" });
    expect(adaShifts.notices[0].new.employee_id).toBe(ada.profileId);
    expect(adaQuota.notices).toHaveLength(0);
    expect(benShifts.notices).toHaveLength(0);

    // A patch that leaves the shifts alone says nothing on the shifts channel.
    await control("/__control/account", { email: ben.email, patch: { quota: { remainingSeconds: 10 } } });
    // Ben's shift change reaches Ben and not Ada's spying channel.
    await control("/__control/account", { email: ben.email, patch: { shifts: [] } });
    await until("Ben's notice", () => benShifts.notices.length > 0);
    await sleep(300);
    expect(benShifts.notices).toHaveLength(1);
    expect(spy.notices).toHaveLength(0);

    // A recording session opened and ended by the desktop app: two notices on Ada's quota channel.
    const t = await svc.login(ada);
    const headers = { Authorization: `Bearer ${t.accessToken}` };
    const start = await svc.call("POST", "/api/desktop/recordings/session-start", { shiftId: null, startedAt: "2025-06-02T10:00:00" }, headers);
    expect(start.status, start.text).toBe(200);
    await svc.call("POST", "/api/desktop/recordings/session-end", { recordingId: start.json.recording.id, mode: "cancel" }, headers);
    await until("two recording notices", () => adaQuota.notices.length >= 2);
    await sleep(300);
    expect(adaQuota.notices.map((n) => n.eventType)).toEqual(["INSERT", "UPDATE"]);
    expect(adaQuota.notices[1].new).toMatchObject({ id: start.json.recording.id, status: "cancelled", staff_id: ada.profileId });
    expect(adaShifts.notices).toHaveLength(1);

    const sent = (await inspect()).notices;
    expect(sent.filter((n: any) => n.table === "shifts" && n.profileId === ada.profileId)).toHaveLength(1);

    // Leaving closes the channel and the server forgets it.
    await adaClient.removeChannel(adaQuota.channel);
    expect(adaQuota.statuses.at(-1)).toBe("CLOSED");
    // The leave reaches the server a moment after the client calls the channel closed.
    const quotaTopic = `realtime:desktop-quota:${ada.profileId}`;
    await until("the server to forget the channel", async () => !(await inspect()).channels.some((c: any) => c.topic === quotaTopic));

    // A new access token on the open socket keeps the channel.
    const fresh = await svc.login(ada);
    await adaClient.realtime.setAuth(fresh.accessToken);
    await control("/__control/account", { email: ada.email, patch: { shifts: [{ id: "any", isAnytime: true }] } });
    await until("a notice after the token update", () => adaShifts.notices.length === 2);

    await adaClient.removeAllChannels();
    await benClient.removeAllChannels();
  });

  it("refuses a join with an expired or foreign access token", async () => {
    const client = await signedIn(ben);
    await control("/__control/expire-access-tokens");
    const expired = listen(client, "shifts", ben.profileId);
    await until("CHANNEL_ERROR", () => expired.statuses.includes("CHANNEL_ERROR"));
    expect(expired.errors.join(" ")).toContain("Token has expired");

    const other = svc.client();
    await other.realtime.setAuth(svc.anonKey.replace(/.$/, "x"));
    const forged = listen(other, "shifts", ben.profileId);
    await until("CHANNEL_ERROR", () => forged.statuses.includes("CHANNEL_ERROR"));
    expect(forged.errors.join(" ")).toContain("Invalid token");
    await client.removeAllChannels();
    await other.removeAllChannels();
  });
});

describe("fault knobs", () => {
  it("a join that gets no answer times out", async () => {
    await control("/__control/realtime", { ignoreJoins: true });
    try {
      const client = await signedIn(ada, { timeout: 800 });
      const l = listen(client, "shifts", ada.profileId);
      await until("TIMED_OUT", () => l.statuses.includes("TIMED_OUT"));
      expect(l.statuses).not.toContain("SUBSCRIBED");
      await client.removeAllChannels();
    } finally {
      await control("/__control/realtime", { ignoreJoins: false });
    }
  });

  it("a dropped socket errors the channel, and a refused upgrade keeps it from subscribing", async () => {
    const client = await signedIn(ada, { timeout: 800 });
    const l = listen(client, "shifts", ada.profileId);
    await until("SUBSCRIBED", () => l.statuses.includes("SUBSCRIBED"));
    await control("/__control/realtime", { refuseUpgrades: true });
    try {
      const dropped = await control("/__control/realtime/drop");
      expect(dropped.json.dropped).toBeGreaterThanOrEqual(1);
      await until("CHANNEL_ERROR", () => l.statuses.includes("CHANNEL_ERROR"));
      // The client keeps trying; every upgrade is refused, so nothing subscribes again.
      await until("refused upgrades", async () => (await inspect()).counters.refusedUpgrades > 0);
      await sleep(1500);
      expect(l.statuses.filter((s) => s === "SUBSCRIBED")).toHaveLength(1);
    } finally {
      await control("/__control/realtime", { refuseUpgrades: false });
    }
    // Once upgrades are taken again, the channel comes back by itself.
    await until("SUBSCRIBED again", () => l.statuses.filter((s) => s === "SUBSCRIBED").length === 2, 20_000);
    await client.removeAllChannels();
  });
});

describe("bad input on the socket", () => {
  // A raw socket speaking the wire protocol, collecting what the server sends.
  async function raw() {
    const ws = new WebSocket(`${svc.url.replace("http", "ws")}/realtime/v1/websocket?apikey=${svc.anonKey}&vsn=2.0.0`);
    const got: any[] = [];
    const closed = new Promise<number>((res) => ws.on("close", (code) => res(code)));
    ws.on("message", (data) => got.push(JSON.parse(data.toString())));
    await new Promise((res, rej) => {
      ws.once("open", res);
      ws.once("error", rej);
    });
    return { ws, got, closed };
  }

  it("answers malformed frames, unknown topics and bad joins with errors and keeps the socket", async () => {
    const { ws, got } = await raw();
    const cases: [string, (m: any) => boolean][] = [
      ["not json", (m) => m[3] === "phx_error" && /malformed/.test(m[4].reason)],
      ['{"topic":"x"}', (m) => m[3] === "phx_error"],
      ['[null,"1","realtime:x","phx_join",[]]', (m) => m[1] === "1" && m[4].status === "error"],
      ['[null,"2","realtime:nobody","broadcast",{}]', (m) => m[1] === "2" && m[4].response.reason === "unmatched topic"],
      ['["3","3","elsewhere:x","phx_join",{}]', (m) => m[1] === "3" && m[4].response.reason === "unmatched topic"],
      [
        '["4","4","realtime:x","phx_join",{"config":{"postgres_changes":[{"event":"*","schema":"public","table":"shifts","filter":"employee_id=in.(a,b)"}]}}]',
        (m) => m[1] === "4" && /only column=eq.value/.test(m[4].response.reason),
      ],
      ['["5","5","realtime:x","phx_join",{"access_token":"nonsense"}]', (m) => m[1] === "5" && m[4].response.reason === "Invalid token"],
      ['[null,"6","phoenix","heartbeat",{}]', (m) => m[1] === "6" && m[4].status === "ok"],
    ];
    for (const [text, check] of cases) {
      const before = got.length;
      ws.send(text);
      const answer = await until(`an answer to ${text}`, () => got.length > before && got[got.length - 1]);
      expect(check(answer), `${text} -> ${JSON.stringify(answer)}`).toBe(true);
    }
    expect(ws.readyState).toBe(WebSocket.OPEN);
    ws.close();
  });

  it("closes a socket that sends an oversized message with 1009, and goes on serving", async () => {
    const { ws, closed } = await raw();
    ws.send(JSON.stringify([null, "1", "phoenix", "heartbeat", { pad: "x".repeat(10_000) }]));
    expect(await closed).toBe(1009);
    const again = await raw();
    again.ws.send('[null,"1","phoenix","heartbeat",{}]');
    await until("a heartbeat reply", () => again.got.length > 0);
    again.ws.close();
    expect((await svc.call("GET", "/api/desktop/update?platform=mac")).status).toBe(200);
  });

  it("refuses upgrades without the public key or with another protocol version", async () => {
    const base = `${svc.url.replace("http", "ws")}/realtime/v1/websocket`;
    for (const url of [`${base}?vsn=2.0.0`, `${base}?apikey=${svc.anonKey}&vsn=1.0.0`, `${base}?apikey=nope&vsn=2.0.0`]) {
      const ws = new WebSocket(url);
      const status = await new Promise<number>((res) => {
        ws.on("unexpected-response", (_req, r) => res(r.statusCode ?? 0));
        ws.on("open", () => res(101));
        ws.on("error", () => res(-1));
      });
      expect([400, 401], url).toContain(status);
      ws.terminate();
    }
  });
});
