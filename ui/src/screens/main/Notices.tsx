// The update banner, the forced-update dialog and the laptop cooling reminder.
import { useSyncExternalStore } from "react";
import { coolingLine, type CoolingReminder } from "../../main/cooling";
import { bannerLine } from "../../main/texts";
import { openUpdate, type UpdateOffer } from "../../service/client";
import { DIALOG_RANK, useKeyboardHold } from "../dialog_hold";

const open = (url: string) => void openUpdate(url).catch(() => {});

export function UpdateBanner({ offer }: { offer: UpdateOffer }) {
  return (
    <section className="update-banner" aria-label="Update available">
      <div>
        <h2 className="update-banner__title">Update available</h2>
        <p className="update-banner__line">{bannerLine(offer.info.version, offer.info.releaseNotes)}</p>
      </div>
      <button type="button" className="button button--primary update-banner__button" onClick={() => open(offer.info.downloadUrl)}>
        Download update
      </button>
    </section>
  );
}

export function UpdateDialog({ offer, current }: { offer: UpdateOffer; current: string }) {
  const ref = useKeyboardHold<HTMLDivElement>({ rank: DIALOG_RANK.forcedUpdate });
  return (
    <div ref={ref} className="update-dialog" role="dialog" aria-modal="true" aria-labelledby="update-dialog-title" aria-describedby="update-dialog-text" tabIndex={-1}>
      <div className="update-dialog__panel">
        <p className="update-dialog__kicker">Update required</p>
        <h2 id="update-dialog-title" className="update-dialog__title">
          A new version is available
        </h2>
        <p id="update-dialog-text" className="update-dialog__text">
          You are on <strong>v{current}</strong>. Install <strong>v{offer.info.version}</strong> to continue using Korvelle.
        </p>
        {offer.info.releaseNotes ? <div className="update-dialog__notes">{offer.info.releaseNotes}</div> : null}
        <button type="button" className="button button--primary" onClick={() => open(offer.info.downloadUrl)}>
          Download and install update
        </button>
        <p className="update-dialog__hint">The download will open in your browser. Run the installer, then reopen this app.</p>
      </div>
    </div>
  );
}

// The record button takes the keyboard when the reminder closes if nothing had it before.
const recordButton = () => document.querySelector<HTMLElement>(".record-button");

export function CoolingDialog({ cooling }: { cooling: CoolingReminder }) {
  const { shown } = useSyncExternalStore(cooling.subscribe, cooling.getState);
  return shown ? <CoolingPanel cooling={cooling} /> : null;
}

// Escape is OK's key: it does nothing until OK is enabled.
function CoolingPanel({ cooling }: { cooling: CoolingReminder }) {
  const state = useSyncExternalStore(cooling.subscribe, cooling.getState);
  const ref = useKeyboardHold<HTMLDivElement>({ rank: DIALOG_RANK.cooling, initial: "dialog", onEscape: () => cooling.dismiss(), fallback: recordButton });
  return (
    <div ref={ref} className="cooling" role="dialog" aria-modal="true" aria-labelledby="cooling-title" aria-describedby="cooling-text" tabIndex={-1}>
      <div className="cooling__panel">
        <div className="cooling__icon" aria-hidden="true">
          <svg width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round">
            <circle cx="12" cy="12" r="2" />
            <path d="M12 10c0-4 1-7 4-7 2 0 3 2 2 4l-4 3M14 12c4 0 7 1 7 4 0 2-2 3-4 2l-3-4M12 14c0 4-1 7-4 7-2 0-3-2-2-4l4-3M10 12c-4 0-7-1-7-4 0-2 2-3 4-2l3 4" />
          </svg>
        </div>
        <h2 id="cooling-title" className="cooling__title">
          Laptop cooling reminder
        </h2>
        <p id="cooling-text" className="cooling__text">
          Screen recording uses extra CPU. On laptops, use a cooling pad or external fan to reduce heat and fan noise during long shifts.
        </p>
        <p className="cooling__countdown" aria-live="polite">
          {coolingLine(state.seconds)}
        </p>
        <label className="cooling__check">
          <input type="checkbox" checked={state.dontShowAgain} onChange={(e) => cooling.setDontShowAgain(e.currentTarget.checked)} />
          Don't show me again
        </label>
        <button type="button" className="button button--primary" disabled={state.seconds > 0} onClick={() => cooling.dismiss()}>
          OK
        </button>
      </div>
    </div>
  );
}
