// The signed-in (recorder) screen: header, update notices, cooling reminder, the stage
// and the footer, with the uploads dialog over it. The dialogs live in the main landmark,
// drawn over the whole window.
import { useCallback, useEffect, useMemo, useSyncExternalStore } from "react";
import type { SessionRecord } from "../bridge/session_store";
import { createMainScreen } from "../main/main_screen";
import type { DesktopMe } from "../service/types";
import { BrandInline } from "./Brand";
import { CoolingDialog, UpdateBanner, UpdateDialog } from "./main/Notices";
import { Stage } from "./main/Stage";
import { UploadsDialog } from "./main/UploadsDialog";

export interface MainScreenProps {
  session: SessionRecord;
  me: DesktopMe | null;
  refreshing: Promise<DesktopMe | null> | null;
  updateSession: (session: SessionRecord) => void;
  signOut: () => Promise<void>;
}

export function MainScreen({ session, me, refreshing, updateSession, signOut }: MainScreenProps) {
  // One set of logic for the life of the screen; the session it starts with is the first.
  const main = useMemo(() => createMainScreen({ session, me, refreshing, updateSession, signOut }), []); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => () => main.dispose(), [main]);
  useEffect(() => main.setSession(session), [main, session]);

  const state = useSyncExternalStore(main.subscribe, main.getState);
  const closeUploads = useCallback(() => main.toggleUploads(false), [main]);
  const update = state.updateChecked ? state.update : null;
  const forced = update?.forced === true;
  const email = main.session().email;

  return (
    // The header and the footer stay in the window; what is between them scrolls when it
    // does not fit (a small window, large text).
    <div className="main-screen" data-testid="main-screen">
      <header className="main-header">
        <BrandInline />
        <div className="main-header__actions">
          <button
            type="button"
            className="header-button"
            aria-haspopup="dialog"
            aria-expanded={state.uploadsOpen}
            onClick={() => main.toggleUploads()}
          >
            Uploads
            {state.pendingCount > 0 ? (
              <span className="badge" data-testid="pending-badge">
                {state.pendingCount}
              </span>
            ) : null}
          </button>
          <button
            type="button"
            className="header-button"
            data-testid="sign-out"
            aria-busy={state.signingOut}
            aria-disabled={state.signingOut}
            onClick={() => void main.signOut()}
          >
            {state.signingOut ? "Signing out…" : "Sign out"}
          </button>
        </div>
      </header>
      <main className="main-body">
        {update && !forced ? <UpdateBanner offer={update} /> : null}
        <Stage account={main.account} controller={main.controller} forcedUpdate={forced} />
        {update && forced && update.info.version ? <UpdateDialog offer={update} current={state.appVersion} /> : null}
        <CoolingDialog cooling={main.cooling} />
        {state.uploadsOpen ? <UploadsDialog dialog={main.uploads} onClose={closeUploads} /> : null}
      </main>
      <footer className="main-footer">
        <span>Cooling fan is recommended for laptop users.</span>
        <span className="chip" title={email}>
          {email}
        </span>
      </footer>
    </div>
  );
}
