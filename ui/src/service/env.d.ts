interface ImportMetaEnv {
  readonly VITE_KORVELLE_API_BASE?: string;
  readonly VITE_KORVELLE_SUPABASE_URL?: string;
  readonly VITE_KORVELLE_SUPABASE_ANON_KEY?: string;
}
