import { useEffect, useMemo, useSyncExternalStore } from "react";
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

  if (state.phase === "boot") return <main className="screen screen--boot" aria-busy="true" />;
  if (state.phase === "signed-in" && state.session)
    return <MainScreen key="in" session={state.session} me={state.me} refreshing={state.refreshing} updateSession={shell.updateSession} signOut={shell.signOut} />;
  return <SignInScreen key="out" onSignedIn={shell.completeSignIn} />;
}
