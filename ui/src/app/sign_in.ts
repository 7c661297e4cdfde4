// What the sign-in screen's two buttons do, apart from showing it.
import { messageOf } from "../bridge/errors";
import type { SessionRecord } from "../bridge/session_store";
import { callbackAddress, getBackend, NOT_CONFIGURED_TEXT } from "../service/backend";
import { signIn } from "../service/client";
import { isServiceError } from "../service/types";

export const EMPTY_FIELDS_TEXT = "Enter your email and password.";
export const SIGN_IN_FAILED_TEXT = "Sign in failed.";
export const GOOGLE_FAILED_TEXT = "Google sign-in failed.";

export type SignInField = "email" | "password";

// A sign-in that did not go through: the error to show, the field that takes the
// keyboard (none when the failure is not about what was typed: the keyboard stays where
// it was) and the fields to mark invalid, described by the error.
export interface SignInRefusal {
  text: string;
  focus: SignInField | null;
  invalid: SignInField[];
}

// The service's answers that refuse the e-mail and password themselves.
const CREDENTIALS_REFUSED = [400, 401, 403, 404, 422];

// Signs in and hands the session to the app shell; answers the refusal, if any. Only
// the e-mail is trimmed: a password is taken as typed.
export async function submitSignIn(email: string, password: string, complete: (s: SessionRecord) => Promise<void>): Promise<SignInRefusal | null> {
  const address = email.trim();
  if (!address || !password) {
    const invalid: SignInField[] = [...(address ? [] : ["email" as const]), ...(password ? [] : ["password" as const])];
    return { text: EMPTY_FIELDS_TEXT, focus: invalid[0], invalid };
  }
  try {
    await complete(await signIn(address, password));
    return null;
  } catch (e) {
    if (isServiceError(e) && CREDENTIALS_REFUSED.includes(e.status)) return { text: e.message, focus: "password", invalid: ["email", "password"] };
    return { text: isServiceError(e) ? e.message : SIGN_IN_FAILED_TEXT, focus: null, invalid: [] };
  }
}

export type GoogleStart = { error: string } | { navigating: true };

// Starts the back end's Google sign-in; on success the whole page goes to its address.
export async function startGoogleSignIn(navigate: (url: string) => void, origin?: string): Promise<GoogleStart> {
  try {
    const backend = await getBackend();
    if (!backend) return { error: NOT_CONFIGURED_TEXT };
    const { data, error } = await backend.auth.signInWithOAuth({
      provider: "google",
      options: { redirectTo: callbackAddress(origin), skipBrowserRedirect: true },
    });
    if (error) return { error: error.message || GOOGLE_FAILED_TEXT };
    if (!data?.url) return { error: GOOGLE_FAILED_TEXT };
    navigate(data.url);
    return { navigating: true };
  } catch (e) {
    return { error: messageOf(e) ?? GOOGLE_FAILED_TEXT };
  }
}
