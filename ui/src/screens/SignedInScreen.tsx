import type { SessionRecord } from "../bridge/session_store";
import type { DesktopMe } from "../service/types";
import { Brand } from "./Brand";

// Stands in for the main screen: who is signed in, and the way out.
export function SignedInScreen({ session, me, onSignOut }: { session: SessionRecord; me: DesktopMe | null; onSignOut: () => void }) {
  const name = [me?.firstName ?? session.firstName, me?.lastName ?? session.lastName].filter(Boolean).join(" ");
  return (
    <main className="screen" data-testid="signed-in">
      <div className="card">
        <Brand line={me ? "You're signed in." : "You're signed in (offline)."} />
        <p className="placeholder__who">{name || me?.email || session.email}</p>
        <button type="button" className="button button--danger" onClick={onSignOut}>
          Sign Out
        </button>
      </div>
    </main>
  );
}
