import { lazy, Suspense, useEffect, useMemo, useSyncExternalStore } from "react";
import { createAppShell } from "../app/shell_store";
import type { StartData } from "../bridge/start_data";
import { SignInScreen } from "./SignInScreen";

// The signed-in screen and its logic come in a chunk of their own, so a start that shows
// sign-in loads and runs none of it; a start that may resume a session fetches it at once.
const loadMainScreen = () => import("./MainScreen");
const MainScreen = lazy(() => loadMainScreen().then((m) => ({ default: m.MainScreen })));

const boot = <main className="screen screen--boot" aria-busy="true" />;

export function App({ startData }: { startData: StartData }) {
  const shell = useMemo(() => createAppShell(startData), []); // eslint-disable-line react-hooks/exhaustive-deps
  const state = useSyncExternalStore(shell.subscribe, shell.getState);

  useEffect(() => {
    void shell.start();
    return () => shell.dispose();
  }, [shell]);

  if (state.phase === "boot") {
    void loadMainScreen();
    return boot;
  }
  if (state.phase === "signed-in" && state.session)
    return (
      <Suspense fallback={boot}>
        <MainScreen key="in" session={state.session} me={state.me} updateSession={shell.updateSession} signOut={shell.signOut} />
      </Suspense>
    );
  return <SignInScreen key="out" onSignedIn={shell.completeSignIn} />;
}
