// The hosted sign-in and realtime back end. Its client is loaded only when the build
// names a key, so a page without one carries none of its code.
import type { SupabaseClient } from "@supabase/supabase-js";
import type { SessionRecord } from "../bridge/session_store";
import { backendSettings } from "./config";

export type Backend = SupabaseClient;

export const CALLBACK_PATH = "/auth/callback";
export const NOT_CONFIGURED_TEXT = "Google sign-in is not configured.";

let client: Promise<Backend | null> | undefined;

export function backendOptions() {
  return {
    auth: {
      // The page keeps its own session; the back end's lives only in memory, is never
      // refreshed by the client, and is read from the address after a sign-in redirect.
      persistSession: false,
      autoRefreshToken: false,
      detectSessionInUrl: true,
      flowType: "implicit" as const,
    },
  };
}

export function getBackend(): Promise<Backend | null> {
  if (!client) {
    const { url, anonKey } = backendSettings();
    client = !url || !anonKey ? Promise.resolve(null) : import("@supabase/supabase-js").then((m) => m.createClient(url, anonKey, backendOptions()));
  }
  return client;
}

// For tests: replaces the client (or its absence).
export function setBackendForTests(value: Backend | null | undefined) {
  client = value === undefined ? undefined : Promise.resolve(value);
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
