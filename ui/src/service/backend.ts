// The hosted sign-in and realtime back end. Its client is loaded only when the build
// names a key, so a page without one carries none of its code.
import type { SupabaseClient } from "@supabase/supabase-js";
import type { SessionRecord } from "../bridge/session_store";
import { sessionStore } from "../bridge/storage";
import { backendSettings } from "./config";

export type Backend = SupabaseClient;

export const CALLBACK_PATH = "/auth/callback";
export const NOT_CONFIGURED_TEXT = "Google sign-in is not configured.";

let client: Promise<Backend | null> | undefined;

// The client's storage key; its code verifier is kept under this name + "-code-verifier".
export const BACKEND_STORAGE_KEY = "korvelle.backend";
const VERIFIER_KEY = `${BACKEND_STORAGE_KEY}-code-verifier`;

// What the back end's client stores: the code verifier of a Google sign-in this window
// started goes to the window's session storage, so it is still there when the back end
// sends the window back to the callback; everything else (the back end's session) lives
// in memory only and goes with the page.
export function backendStorage(memory: Map<string, string> = new Map()) {
  return {
    getItem(key: string): string | null {
      if (key !== VERIFIER_KEY) return memory.get(key) ?? null;
      try {
        return sessionStore()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    setItem(key: string, value: string) {
      if (key !== VERIFIER_KEY) {
        memory.set(key, value);
        return;
      }
      try {
        sessionStore()?.setItem(key, value);
      } catch {
        // without session storage the callback refuses the sign-in
      }
    },
    removeItem(key: string) {
      if (key !== VERIFIER_KEY) {
        memory.delete(key);
        return;
      }
      try {
        sessionStore()?.removeItem(key);
      } catch {
        // best effort
      }
    },
  };
}

// True while this window waits for the back end to send back a Google sign-in it started.
export function signInPending(): boolean {
  try {
    return !!sessionStore()?.getItem(VERIFIER_KEY);
  } catch {
    return false;
  }
}

// Forgets the sign-in this window started, so no later callback can complete it.
export function forgetPendingSignIn() {
  try {
    sessionStore()?.removeItem(VERIFIER_KEY);
  } catch {
    // best effort
  }
}

// The storage each client was made with, so that a sign-out can forget the client's
// session without a request.
const storages = new WeakMap<object, ReturnType<typeof backendStorage>>();

// Makes a client with the page's options (see below).
export function makeBackend(createClient: (url: string, key: string, options: ReturnType<typeof backendOptions>) => Backend, url: string, anonKey: string): Backend {
  const options = backendOptions();
  const made = createClient(url, anonKey, options);
  storages.set(made, options.auth.storage);
  return made;
}

export function backendOptions() {
  return {
    auth: {
      // Google sign-in uses the code flow with PKCE: the client makes a verifier and
      // keeps it before the page leaves, and only a callback whose code was issued for
      // that verifier's challenge yields a session. The page keeps its own session; the
      // client's storage above keeps the back end's in memory, and the client never
      // refreshes it by itself nor takes a session from the address on its own: the
      // callback exchanges the code itself.
      persistSession: true,
      storage: backendStorage(),
      storageKey: BACKEND_STORAGE_KEY,
      autoRefreshToken: false,
      detectSessionInUrl: false,
      flowType: "pkce" as const,
    },
  };
}

const createdListeners = new Set<(backend: Backend) => void>();

function announce(made: Promise<Backend | null>) {
  void made.then(
    (backend) => {
      if (backend && made === client) createdListeners.forEach((l) => l(backend));
    },
    () => {},
  );
}

// The client, loaded and made on the first call: nothing loads it before something
// needs the back end (a Google sign-in, its callback, the live channels, a sign-out).
export function getBackend(): Promise<Backend | null> {
  if (!client) {
    const { url, anonKey } = backendSettings();
    client = !url || !anonKey ? Promise.resolve(null) : import("@supabase/supabase-js").then((m) => makeBackend(m.createClient, url, anonKey));
    announce(client);
  }
  return client;
}

// The client if something has made it already; null otherwise (without loading it).
export async function existingBackend(): Promise<Backend | null> {
  return client ? client.catch(() => null) : null;
}

// Calls `listener` with the client once it is made (soon after, when it is already).
export function onBackendCreated(listener: (backend: Backend) => void): () => void {
  createdListeners.add(listener);
  if (client) {
    const made = client;
    void made.then(
      (backend) => {
        if (backend && made === client && createdListeners.has(listener)) listener(backend);
      },
      () => {},
    );
  }
  return () => createdListeners.delete(listener);
}

// For tests: replaces the client (or its absence).
export function setBackendForTests(value: Backend | null | undefined) {
  client = value === undefined ? undefined : Promise.resolve(value);
  if (client) announce(client);
}

export const callbackAddress = (origin: string = globalThis.location.origin) => origin + CALLBACK_PATH;

interface BackendSession {
  access_token?: string;
  refresh_token?: string;
  expires_at?: number | null;
  user?: { id?: string; email?: string | null } | null;
}

// A page session record made of the back end's session, or null when it lacks a part.
export function recordFromBackend(s: BackendSession | null | undefined): SessionRecord | null {
  if (!s?.access_token || !s.refresh_token || !s.user) return null;
  return {
    accessToken: s.access_token,
    refreshToken: s.refresh_token,
    expiresAt: s.expires_at ?? null,
    email: s.user.email ?? "",
    userId: s.user.id ?? "",
  };
}

export async function backendSession(backend: Backend): Promise<BackendSession | null> {
  const { data } = await backend.auth.getSession();
  return (data?.session as BackendSession | null) ?? null;
}

// Forgets the client's own session without ending any other: local scope, never the
// default global one, which would end the account's every session (the upload
// worker's too).
export async function signOutBackend(backend: Backend): Promise<void> {
  await backend.auth.signOut({ scope: "local" });
}

// Forgets the client's session without a word to the back end, for a sign-in that has
// been ended there already: the client's own sign-out would first refresh a session
// close to its expiry, with the refresh token of the sign-in just ended (refused).
export async function forgetBackendSession(backend: Backend): Promise<void> {
  storages.get(backend)?.removeItem(BACKEND_STORAGE_KEY);
  await backend.auth.signOut({ scope: "local" });
}

// Tells the back end that this sign-in has ended, so that its tokens stop working.
export async function revokeSignIn(backend: Backend, accessToken: string): Promise<void> {
  const { error } = await backend.auth.admin.signOut(accessToken, "local");
  if (error) throw error;
}

// Calls `adopt` with every pair the client got by refreshing on its own.
export function onBackendRefresh(backend: Backend, adopt: (s: BackendSession) => void): () => void {
  const { data } = backend.auth.onAuthStateChange((event, session) => {
    if (event === "TOKEN_REFRESHED" && session) adopt(session);
  });
  return () => data.subscription.unsubscribe();
}
