// Build settings of the page (Vite fills them in from the CMake cache variables).
const DEV_SERVICE = "http://127.0.0.1:3000";

export function normalizeBase(value: string | undefined): string {
  const base = (value ?? "").trim();
  if (!base) return DEV_SERVICE;
  return base.endsWith("/") ? base.slice(0, -1) : base;
}

export const apiBase = () => normalizeBase(import.meta.env.VITE_KORVELLE_API_BASE);

export const backendSettings = () => ({
  url: (import.meta.env.VITE_KORVELLE_SUPABASE_URL ?? "").trim(),
  anonKey: (import.meta.env.VITE_KORVELLE_SUPABASE_ANON_KEY ?? "").trim(),
});
