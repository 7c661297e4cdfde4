import { useLayoutEffect, useRef, useState, type FormEvent } from "react";
import type { SessionRecord } from "../bridge/session_store";
import { startGoogleSignIn, submitSignIn, type SignInRefusal } from "../app/sign_in";
import { Brand } from "./Brand";
import { GoogleMark } from "./GoogleMark";

const ERROR_ID = "sign-in-error";

// While a sign-in is under way nothing is `disabled` (that would drop the keyboard to the
// page): the fields are read-only and the buttons say they are unavailable and ignore
// presses. A refused field takes the keyboard back, marked invalid and described by the error.
export function SignInScreen({ onSignedIn, takeKeyboard = false }: { onSignedIn: (s: SessionRecord) => Promise<void>; takeKeyboard?: boolean }) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [shown, setShown] = useState(false);
  const [refusal, setRefusal] = useState<SignInRefusal | null>(null);
  const [busy, setBusy] = useState(false);
  const fields = { email: useRef<HTMLInputElement>(null), password: useRef<HTMLInputElement>(null) };

  useLayoutEffect(() => {
    if (refusal?.focus) fields[refusal.focus].current?.focus();
  }, [refusal]); // eslint-disable-line react-hooks/exhaustive-deps

  // In place of the main screen after a sign-out, whose button had the keyboard: Email
  // takes it, unless something else already has it.
  useLayoutEffect(() => {
    if (takeKeyboard && (!document.activeElement || document.activeElement === document.body)) fields.email.current?.focus();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  async function submit(e: FormEvent) {
    e.preventDefault();
    if (busy) return;
    setRefusal(null);
    setBusy(true);
    const failure = await submitSignIn(email, password, onSignedIn);
    setBusy(false);
    if (failure) setRefusal(failure);
  }

  async function google() {
    if (busy) return;
    setRefusal(null);
    setBusy(true);
    const result = await startGoogleSignIn((url) => window.location.assign(url));
    if ("error" in result) {
      setRefusal({ text: result.error, focus: null, invalid: [] });
      setBusy(false);
    }
  }

  const refused = (field: "email" | "password") => refusal?.invalid.includes(field) === true;
  const invalid = (field: "email" | "password") => (refused(field) ? { "aria-invalid": true as const, "aria-describedby": ERROR_ID } : {});
  const box = (field: "email" | "password") => `field__box${refused(field) ? " field__box--invalid" : ""}`;

  return (
    <main className="screen">
      <form className="card" onSubmit={submit} noValidate aria-busy={busy}>
        <Brand line="Sign in to start recording" />
        <div className="field">
          <label htmlFor="sign-in-email">Email</label>
          <div className={box("email")}>
            <input
              ref={fields.email}
              id="sign-in-email"
              type="email"
              autoComplete="username"
              placeholder="you@company.com"
              value={email}
              readOnly={busy}
              aria-disabled={busy || undefined}
              {...invalid("email")}
              onChange={(e) => setEmail(e.currentTarget.value)}
            />
          </div>
        </div>
        <div className="field">
          <label htmlFor="sign-in-password">Password</label>
          <div className={box("password")}>
            <input
              ref={fields.password}
              id="sign-in-password"
              type={shown ? "text" : "password"}
              autoComplete="current-password"
              placeholder="Enter your password"
              value={password}
              readOnly={busy}
              aria-disabled={busy || undefined}
              {...invalid("password")}
              onChange={(e) => setPassword(e.currentTarget.value)}
            />
            <button
              type="button"
              className="field__toggle"
              aria-label={shown ? "Hide password" : "Show password"}
              aria-disabled={busy || undefined}
              onClick={() => !busy && setShown(!shown)}
            >
              {shown ? "Hide" : "Show"}
            </button>
          </div>
        </div>
        {refusal ? (
          <p className="error" id={ERROR_ID} role="alert">
            {refusal.text}
          </p>
        ) : null}
        <button type="submit" className="button button--primary" aria-disabled={busy || undefined}>
          {busy ? "Signing in…" : "Sign In"}
        </button>
        <div className="divider">or</div>
        <button type="button" className="button button--secondary" aria-disabled={busy || undefined} onClick={google}>
          <GoogleMark />
          Continue with Google
        </button>
      </form>
    </main>
  );
}
