// The Google sign-in callback: exchanges the back end's one-time code for its session,
// with the verifier this window kept when it started the sign-in, and turns that
// session into a page session.
import { messageOf } from "../bridge/errors";
import { clearSession, loadSession, saveSession } from "../bridge/session_store";
import { forgetPendingSignIn, getBackend, recordFromBackend, signInPending, signOutBackend } from "../service/backend";
import { accountWithRefresh } from "../service/client";
import { beginSession, endSession } from "../service/tokens";

export const CALLBACK_TEXTS = {
  finishing: "Finishing Google sign-in…",
  notConfigured: "Supabase is not configured.",
  failed: "Google sign-in failed.",
  done: "Signed in. Redirecting…",
  refused: "Signed in, but this account cannot use the desktop app.",
  notStarted: "This sign-in was not started in this window, so it was refused. Use Continue with Google to sign in.",
  alreadySignedIn: "You are already signed in. Sign out first to sign in with another account.",
} as const;

export interface CallbackView {
  // Shows a status line; ignored once the screen has gone away.
  status(text: string): void;
  // Replaces the page address with the app's start.
  goHome(): void;
}

// The parameters of a callback address, from its fragment and its query.
export function callbackParams(href: string): Record<string, string> {
  const params: Record<string, string> = {};
  let url: URL;
  try {
    url = new URL(href);
  } catch {
    return params;
  }
  new URLSearchParams(url.hash.replace(/^#/, "")).forEach((value, key) => (params[key] = value));
  url.searchParams.forEach((value, key) => (params[key] = value));
  return params;
}

export async function finishGoogleSignIn(view: CallbackView, href: string = globalThis.location?.href ?? ""): Promise<void> {
  view.status(CALLBACK_TEXTS.finishing);
  const backend = await getBackend().catch(() => null);
  if (!backend) {
    view.status(CALLBACK_TEXTS.notConfigured);
    return;
  }
  const params = callbackParams(href);
  // This callback is the only one a started sign-in gets: every way out forgets its
  // verifier (the code exchange does so itself).
  const refuse = (text: string) => {
    forgetPendingSignIn();
    view.status(text);
  };
  // A callback never replaces the account this window is signed in with.
  if (await loadSession().catch(() => null)) return refuse(CALLBACK_TEXTS.alreadySignedIn);
  if (params.error || params.error_code || params.error_description) return refuse(CALLBACK_TEXTS.failed);
  // Tokens handed over in the address, or a code without the verifier this window
  // kept, come from a sign-in this window did not start.
  if (!params.code || !signInPending()) return refuse(CALLBACK_TEXTS.notStarted);
  const record = await backend.auth
    .exchangeCodeForSession(params.code)
    .then(({ data }) => recordFromBackend(data?.session))
    .catch(() => null);
  if (!record) {
    view.status(CALLBACK_TEXTS.failed);
    return;
  }
  beginSession(record);
  try {
    const { value: me, session } = await accountWithRefresh(record);
    await saveSession({ ...session, profileId: me.profileId });
    view.status(CALLBACK_TEXTS.done);
    view.goHome();
  } catch (e) {
    endSession();
    await clearSession();
    await signOutBackend(backend).catch(() => {});
    view.status(messageOf(e) ?? CALLBACK_TEXTS.refused);
  }
}
