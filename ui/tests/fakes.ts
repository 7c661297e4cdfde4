// Fakes at the page's edges: the shell's bridge object, browser storage and the
// network (a scripted fetch).
import { vi } from "vitest";
import type { ShellBridge } from "../src/bridge/shell";
import { setBackendForTests, type Backend } from "../src/service/backend";
import { resetTokensForTests } from "../src/service/tokens";

export class MemoryStorage implements Storage {
  private items = new Map<string, string>();
  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  getItem(key: string) {
    return this.items.has(key) ? this.items.get(key)! : null;
  }
  key(i: number) {
    return [...this.items.keys()][i] ?? null;
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  setItem(key: string, value: string) {
    this.items.set(key, String(value));
  }
}

type Answer = (args: Record<string, unknown>) => unknown;

// The shell's bridge: commands answered by `answers` (a thrown value rejects the call,
// like an error text from the native side); unknown commands reject.
export function installFakeBridge(answers: Record<string, Answer> = {}) {
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const bridge: ShellBridge = {
    invoke<T>(command: string, args: Record<string, unknown> = {}) {
      calls.push({ command, args });
      const answer = answers[command];
      if (!answer) return Promise.reject(`command ${command} not found`);
      try {
        return Promise.resolve(answer(args)) as Promise<T>;
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => handlers.get(event)!.delete(handler);
    },
  };
  (globalThis as { __KORVELLE__?: ShellBridge }).__KORVELLE__ = bridge;
  return {
    calls,
    commands: () => calls.map((c) => c.command),
    emit: (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload)),
    listeners: (event: string) => handlers.get(event)?.size ?? 0,
  };
}

type Pair = { accessToken: string; refreshToken: string };

// The native settings file behind the session commands, as the shell keeps it, and the
// native side's refresh: each refresh token goes to the service (the scripted fetch)
// once; asked again for a spent one, it answers the pair it got for it. Every new pair
// is in the file before it is answered.
export function nativeSessionFile(initial: unknown = null) {
  const file = { session: initial as unknown, apiBase: null as string | null, upload: null as null | Record<string, unknown> };
  const newer = new Map<string, Pair>();
  const store = (spent: string, pair: Pair) => {
    newer.set(spent, pair);
    const stored = file.session as Pair | null;
    if (stored?.refreshToken === spent) file.session = { ...stored, ...pair };
  };
  const newest = (token: string): Pair | undefined => {
    let pair = newer.get(token);
    while (pair && newer.has(pair.refreshToken)) pair = newer.get(pair.refreshToken);
    return pair;
  };
  // The upload worker refreshed `spent` for `pair` (its announcement is up to the test).
  const workerRefreshed = (spent: string, pair: Pair) => store(spent, pair);
  const answers: Record<string, Answer> = {
    refresh_desktop_session: async (a) => {
      const token = a.refreshToken as string;
      const known = newest(token);
      if (known) return known;
      let r: Response;
      try {
        r = await fetch(`${a.apiBase as string}/api/desktop/auth/refresh`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ refreshToken: token }) });
      } catch {
        throw "Couldn't connect to server";
      }
      if (!r.ok) throw "Session expired. Sign in again.";
      const body = (await r.json()) as { accessToken: string; refreshToken?: string };
      const pair = { accessToken: body.accessToken, refreshToken: body.refreshToken ?? token };
      store(token, pair);
      return pair;
    },
    load_desktop_session: () => file.session,
    store_desktop_session: (a) => {
      file.session = a.session;
      file.apiBase = a.apiBase as string;
      return null;
    },
    set_upload_session: (a) => ((file.upload = a), null),
    clear_desktop_session: () => ((file.session = null), (file.upload = null), null),
    clear_upload_session: () => ((file.upload = null), null),
  };
  return { file, answers, workerRefreshed };
}

export interface Exchange {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: unknown;
}

type Route = (req: Exchange) => Response | Promise<Response> | "hang";

// A scripted service: each request goes to the first route whose "METHOD /path" key
// matches (query string ignored); routes given as arrays answer in turn.
export function scriptFetch(routes: Record<string, Route | Route[]>) {
  const seen: Exchange[] = [];
  const fetchFake = vi.fn(async (input: string, init: RequestInit = {}) => {
    const url = new URL(input);
    const method = init.method ?? "GET";
    const ex: Exchange = {
      method,
      path: url.pathname + url.search,
      headers: Object.fromEntries(Object.entries((init.headers ?? {}) as Record<string, string>)),
      body: typeof init.body === "string" ? JSON.parse(init.body) : undefined,
    };
    seen.push(ex);
    const key = `${method} ${url.pathname}`;
    const entry = routes[key];
    if (!entry) throw new TypeError("Failed to fetch");
    const route = Array.isArray(entry) ? entry[Math.min(seen.filter((s) => `${s.method} ${s.path.split("?")[0]}` === key).length - 1, entry.length - 1)] : entry;
    const answer = await route(ex);
    if (answer === "hang") {
      return new Promise<Response>((_, reject) => init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))));
    }
    return answer;
  });
  vi.stubGlobal("fetch", fetchFake);
  return { seen, paths: () => seen.map((s) => `${s.method} ${s.path}`) };
}

export const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });

export const meAnswer = (overrides: Record<string, unknown> = {}) => ({
  user: { id: "usr_dana", email: "dana@korvelle.test" },
  profile: { id: "prof_dana", email: "dana@korvelle.test", firstName: "Dana", lastName: "Reyes" },
  drive: { connected: true, googleAccountEmail: "dana@korvelle.test" },
  recording: { allowed: true, blockedReason: null, message: null, quality: "balanced", preset: { width: 1920, height: 1080, fps: 10, crf: 26, label: "Sharp" }, allowIdleRecording: false },
  schedule: { useAgencyTimezone: false, timezone: "UTC", timezoneLabel: "Local device time" },
  shift: { active: null },
  quota: { remainingSeconds: 28800, allowsOvertime: false },
  ...overrides,
});

// An access token shaped like the service's: a JSON Web Token that expires at `exp`
// (seconds since the epoch).
export const jwt = (exp: number, name = "t") =>
  `${btoa(JSON.stringify({ alg: "HS256" }))}.${btoa(JSON.stringify({ sub: name, exp })).replace(/=+$/, "")}.sig`;

export const session = (overrides: Record<string, unknown> = {}) => ({
  accessToken: "at-1",
  refreshToken: "rt-1",
  expiresAt: 1_900_000_000,
  email: "dana@korvelle.test",
  userId: "usr_dana",
  profileId: "prof_dana",
  firstName: "Dana",
  lastName: "Reyes",
  ...overrides,
});

// The back end's client, as far as the page uses it.
export function fakeBackend(opts: { sessions?: unknown[]; oauth?: () => unknown } = {}) {
  const sessions = [...(opts.sessions ?? [])];
  const signOut = vi.fn(async () => ({ error: null }));
  const signInWithOAuth = vi.fn(async (..._args: unknown[]) => (opts.oauth ? opts.oauth() : { data: { url: "https://project.backend.test/auth/v1/authorize?provider=google" }, error: null }));
  const getSession = vi.fn(async () => ({ data: { session: sessions.length > 1 ? sessions.shift() : (sessions[0] ?? null) }, error: null }));
  // The logout call itself, with the token it is given.
  const revoke = vi.fn(async (..._args: unknown[]) => ({ data: null, error: null }));
  const authListeners = new Set<(event: string, session: unknown) => void>();
  const onAuthStateChange = vi.fn((cb: (event: string, session: unknown) => void) => {
    authListeners.add(cb);
    return { data: { subscription: { unsubscribe: () => authListeners.delete(cb) } } };
  });
  const backend = { auth: { signOut, signInWithOAuth, getSession, onAuthStateChange, admin: { signOut: revoke } } } as unknown as Backend;
  setBackendForTests(backend);
  // Announces an auth event as the client does (TOKEN_REFRESHED after its own refresh).
  const emitAuth = (event: string, session: unknown) => authListeners.forEach((l) => l(event, session));
  return { backend, signOut, signInWithOAuth, getSession, revoke, emitAuth };
}

// Every test starts outside the shell, with empty storage, no network and no back end.
export function resetEdges() {
  delete (globalThis as { __KORVELLE__?: unknown }).__KORVELLE__;
  vi.stubGlobal("localStorage", new MemoryStorage());
  vi.stubGlobal("sessionStorage", new MemoryStorage());
  vi.stubGlobal("fetch", async () => {
    throw new TypeError("Failed to fetch");
  });
  setBackendForTests(null);
  resetTokensForTests();
}
