// The Google sign-in callback: turns the back end's session into a page session.
import { messageOf } from "../bridge/errors";
import { clearSession, saveSession } from "../bridge/session_store";
import { backendSession, getBackend, recordFromBackend } from "../service/backend";
import { accountWithRefresh } from "../service/client";

export const CALLBACK_TEXTS = {
  finishing: "Finishing Google sign-in…",
  notConfigured: "Supabase is not configured.",
  failed: "Google sign-in failed.",
  done: "Signed in. Redirecting…",
  refused: "Signed in, but this account cannot use the desktop app.",
} as const;

export interface CallbackView {
  // Shows a status line; ignored once the screen has gone away.
  status(text: string): void;
  // Replaces the page address with the app's start.
  goHome(): void;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function finishGoogleSignIn(view: CallbackView): Promise<void> {
  view.status(CALLBACK_TEXTS.finishing);
  const backend = await getBackend().catch(() => null);
  if (!backend) {
    view.status(CALLBACK_TEXTS.notConfigured);
    return;
  }
  let found = await backendSession(backend).catch(() => null);
  if (!found) {
    await sleep(400);
    found = await backendSession(backend).catch(() => null);
  }
  const record = recordFromBackend(found);
  if (!record) {
    view.status(CALLBACK_TEXTS.failed);
    return;
  }
  try {
    const { value: me, session } = await accountWithRefresh(record);
    await saveSession({ ...session, profileId: me.profileId });
    view.status(CALLBACK_TEXTS.done);
    view.goHome();
  } catch (e) {
    await clearSession();
    await backend.auth.signOut().catch(() => {});
    view.status(messageOf(e) ?? CALLBACK_TEXTS.refused);
  }
}
