// Starts korvelle-devservice from the build on a free loopback port with a data
// folder and seed of its own, and makes back end clients for it.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import WebSocket from "ws";

const root = resolve(__dirname, "../..");
const buildDir = process.env.KORVELLE_BUILD_DIR ?? join(root, "build");
export const devserviceBin = join(buildDir, "devservice", "korvelle-devservice");

export const ada = { email: "ada@korvelle.test", password: "ada-secret-7", profileId: "prof_ada", userId: "usr_ada" };
export const ben = { email: "ben@korvelle.test", password: "ben-secret-9", profileId: "prof_ben", userId: "usr_ben" };

const seed = {
  accounts: [ada, ben].map((a) => ({
    email: a.email,
    password: a.password,
    userId: a.userId,
    profile: { id: a.profileId, firstName: a.email === ada.email ? "Ada" : "Ben", lastName: "Quill" },
    drive: { connected: true, googleAccountEmail: a.email, storageFull: false },
    shifts: [{ id: `shift_${a.profileId}`, days: "daily", isAnytime: true, hours: 8 }],
    quota: { dailySeconds: 28800, allowsOvertime: false },
  })),
};

export interface StandIn {
  url: string;
  anonKey: string;
  dataDir: string;
  proc: ChildProcess;
  stderr: () => string;
  stop(): Promise<void>;
  // A fetch against the stand-in; JSON bodies are sent as such.
  call(method: string, path: string, body?: unknown, headers?: Record<string, string>): Promise<{ status: number; json: any; text: string }>;
  login(who?: typeof ada): Promise<{ accessToken: string; refreshToken: string; expiresAt: number }>;
  client(realtime?: { timeout?: number; heartbeatIntervalMs?: number }, flowType?: "implicit" | "pkce"): SupabaseClient;
}

export async function startStandIn(args: string[] = []): Promise<StandIn> {
  const dataDir = mkdtempSync(join(tmpdir(), "korvelle-backend-"));
  const seedFile = join(dataDir, "seed.json");
  writeFileSync(seedFile, JSON.stringify(seed));
  const dataArgs = ["--data-dir", join(dataDir, "data")];
  const anonKey = execFileSync(devserviceBin, [...dataArgs, "--print-anon-key"], { encoding: "utf8" }).trim();
  const proc = spawn(devserviceBin, ["--port", "0", ...dataArgs, "--seed", seedFile, ...args], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let errText = "";
  proc.stderr!.on("data", (d) => (errText += d.toString()));
  const line = await new Promise<string>((res, rej) => {
    const rl = createInterface({ input: proc.stdout! });
    rl.once("line", res);
    proc.once("exit", (code) => rej(new Error(`korvelle-devservice exited (${code}): ${errText}`)));
  });
  const url = line.slice(line.indexOf("http://"));
  const exited = new Promise<void>((res) => proc.once("exit", () => res()));
  const call: StandIn["call"] = async (method, path, body, headers = {}) => {
    const init: RequestInit = { method, headers: { ...headers }, redirect: "manual" };
    if (body !== undefined) {
      init.body = typeof body === "string" ? body : JSON.stringify(body);
      (init.headers as Record<string, string>)["Content-Type"] ??= "application/json";
    }
    const res = await fetch(url + path, init);
    const text = await res.text();
    let json: any = null;
    try {
      json = JSON.parse(text);
    } catch {
      // not JSON
    }
    return { status: res.status, json, text, headers: res.headers } as any;
  };
  return {
    url,
    anonKey,
    dataDir,
    proc,
    stderr: () => errText,
    async stop() {
      proc.kill("SIGTERM");
      await exited;
      rmSync(dataDir, { recursive: true, force: true });
    },
    call,
    async login(who = ada) {
      const r = await call("POST", "/api/desktop/auth/login", { email: who.email, password: who.password });
      if (r.status !== 200) throw new Error(`login failed: ${r.text}`);
      return r.json;
    },
    client(realtime = {}, flowType = "implicit") {
      // Session in memory only, no refresh of its own (the page's code flow keeps its
      // verifier in the window's session storage; here it stays in this client's memory).
      return createClient(url, anonKey, {
        auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: true, flowType },
        // Node 20 has no WebSocket of its own; the page uses the browser's.
        realtime: { transport: WebSocket as any, ...realtime },
      });
    },
  };
}

// Runs `body` with a minimal browser window at `href`, so the client reads a
// sign-in redirect from the address as it does in the page.
export async function inBrowserAt<T>(href: string, body: (win: { location: { href: string; hash: string } }) => Promise<T>): Promise<T> {
  const g = globalThis as any;
  const location = {
    get href() {
      return current.toString();
    },
    get hash() {
      return current.hash;
    },
    set hash(v: string) {
      current.hash = v;
    },
    assign(v: string) {
      current = new URL(v);
    },
  };
  let current = new URL(href);
  const win = {
    location,
    history: { state: null, replaceState: (_s: unknown, _t: string, u: string) => (current = new URL(u)) },
    addEventListener() {},
    removeEventListener() {},
  };
  const saved = { window: g.window, document: g.document };
  g.window = win;
  g.document = { visibilityState: "visible", addEventListener() {}, removeEventListener() {} };
  try {
    return await body(win);
  } finally {
    g.window = saved.window;
    g.document = saved.document;
  }
}

// The claims of a JWT, unchecked.
export function claims(token: string): Record<string, any> {
  return JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString("utf8"));
}

export const bearer = (token: string) => ({ Authorization: `Bearer ${token}` });
