import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { createAppShell } from "../app/shell_store";
import type { StartData } from "../bridge/start_data";
import { MainScreen } from "./MainScreen";
import { SignInScreen } from "./SignInScreen";

export function App({ startData }: { startData: StartData }) {
  const shell = useMemo(() => createAppShell(startData), []); // eslint-disable-line react-hooks/exhaustive-deps
  const state = useSyncExternalStore(shell.subscribe, shell.getState);

  useEffect(() => {
    void shell.start();
    return () => shell.dispose();
  }, [shell]);

  // Whether the main screen was shown: the sign-in screen that replaces it (a sign-out)
  // takes the keyboard its control had, rather than leaving it to the page.
  const wasSignedIn = useRef(false);
  const signedIn = state.phase === "signed-in" && !!state.session;
  const afterSignOut = wasSignedIn.current && !signedIn;
  useEffect(() => {
    if (state.phase !== "boot") wasSignedIn.current = signedIn;
  });

  if (state.phase === "boot") return <main className="screen screen--boot" aria-busy="true" />;
  if (signedIn)
    return <MainScreen key="in" session={state.session!} me={state.me} refreshing={state.refreshing} updateSession={shell.updateSession} signOut={shell.signOut} />;
  return <SignInScreen key="out" onSignedIn={shell.completeSignIn} takeKeyboard={afterSignOut} />;
}
