import { useState, type FormEvent } from "react";
import type { SessionRecord } from "../bridge/session_store";
import { startGoogleSignIn, submitSignIn } from "../app/sign_in";
import { Brand } from "./Brand";
import { GoogleMark } from "./GoogleMark";

export function SignInScreen({ onSignedIn }: { onSignedIn: (s: SessionRecord) => Promise<void> }) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [shown, setShown] = useState(false);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  async function submit(e: FormEvent) {
    e.preventDefault();
    if (busy) return;
    setError("");
    setBusy(true);
    const failure = await submitSignIn(email, password, onSignedIn);
    setBusy(false);
    if (failure) setError(failure);
  }

  async function google() {
    setError("");
    setBusy(true);
    const result = await startGoogleSignIn((url) => window.location.assign(url));
    if ("error" in result) {
      setError(result.error);
      setBusy(false);
    }
  }

  return (
    <main className="screen">
      <form className="card" onSubmit={submit} noValidate>
        <Brand line="Sign in to start recording" />
        <div className="field">
          <label htmlFor="sign-in-email">Email</label>
          <div className="field__box">
            <input id="sign-in-email" type="email" autoComplete="username" placeholder="you@company.com" value={email} disabled={busy} onChange={(e) => setEmail(e.target.value)} />
          </div>
        </div>
        <div className="field">
          <label htmlFor="sign-in-password">Password</label>
          <div className="field__box">
            <input
              id="sign-in-password"
              type={shown ? "text" : "password"}
              autoComplete="current-password"
              placeholder="Enter your password"
              value={password}
              disabled={busy}
              onChange={(e) => setPassword(e.target.value)}
            />
            <button type="button" className="field__toggle" aria-label={shown ? "Hide password" : "Show password"} disabled={busy} onClick={() => setShown(!shown)}>
              {shown ? "Hide" : "Show"}
            </button>
          </div>
        </div>
        {error ? (
          <p className="error" role="alert">
            {error}
          </p>
        ) : null}
        <button type="submit" className="button button--primary" disabled={busy}>
          {busy ? "Signing in…" : "Sign In"}
        </button>
        <div className="divider">or</div>
        <button type="button" className="button button--secondary" disabled={busy} onClick={google}>
          <GoogleMark />
          Continue with Google
        </button>
      </form>
    </main>
  );
}
