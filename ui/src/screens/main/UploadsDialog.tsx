// The uploads dialog, anchored below the header's right end.
import { useSyncExternalStore } from "react";
import type { UploadJob } from "../../bridge/commands";
import { dateLabel, durationText, progressIsIndeterminate, rowTone, showsProgressBar, statusText, timeRange } from "../../bridge/upload_rows";
import { otherAccountsLine } from "../../main/texts";
import { jobsInProgress, readyJobs, type UploadsDialog as Dialog } from "../../main/uploads_dialog";
import { DIALOG_RANK, useKeyboardHold } from "../dialog_hold";

function JobRow({ job, dialog }: { job: UploadJob; dialog: Dialog }) {
  const tone = rowTone(job.status);
  const percent = Math.round(Number(job.percent) || 0);
  // The same rule as the row's words: a figure only once bytes move.
  const indeterminate = progressIsIndeterminate({ status: job.status, percent });
  return (
    <li className={`job job--${tone}`} data-testid="upload-row">
      <div className="job__head">
        <div>
          <div className="job__date">{dateLabel(job)}</div>
          <div className="job__time">
            {timeRange(job)} · {durationText(job.durationSeconds)}
          </div>
        </div>
        <span className={`job__status job__status--${tone}`}>{statusText(job)}</span>
      </div>
      {showsProgressBar(job.status) ? (
        <div className="job__progress">
          <div
            className={`bar ${indeterminate ? "bar--indeterminate" : ""}`}
            role="progressbar"
            aria-label={`Upload of ${dateLabel(job)} ${timeRange(job)}`}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={indeterminate ? undefined : Math.min(100, percent)}
          >
            <div className="bar__fill" style={indeterminate ? undefined : { width: `${Math.min(100, percent)}%` }} />
          </div>
          {indeterminate ? null : <span className="job__percent" aria-hidden="true">{percent}%</span>}
        </div>
      ) : null}
      {job.lastError ? <p className="job__error">{job.lastError}</p> : null}
      {job.status === "ready" ? (
        <button type="button" className="button button--secondary job__button" onClick={() => void dialog.uploadNow(job.id)}>
          Upload now
        </button>
      ) : null}
      {job.status === "failed" ? (
        <button type="button" className="button button--secondary job__button" onClick={() => void dialog.retry(job.id)}>
          Retry upload
        </button>
      ) : null}
    </li>
  );
}

export function UploadsDialog({ dialog, onClose }: { dialog: Dialog; onClose: () => void }) {
  const state = useSyncExternalStore(dialog.subscribe, dialog.getState);
  const ref = useKeyboardHold<HTMLDivElement>({ rank: DIALOG_RANK.uploads, onEscape: onClose });

  const jobs = state.jobs;
  const ready = jobs ? readyJobs(jobs) : [];
  const others = jobs ? jobsInProgress(jobs) : [];
  const otherAccounts = otherAccountsLine(state.otherAccounts);
  return (
    <div ref={ref} className="uploads-layer">
      {/* A click beside the dialog closes it; the keyboard has Escape and Close. */}
      <div className="uploads-backdrop" aria-hidden="true" data-testid="uploads-backdrop" onClick={onClose} />
      <div className="uploads" role="dialog" aria-modal="true" aria-labelledby="uploads-title">
        <div className="uploads__head">
          <div>
            <h2 id="uploads-title" className="uploads__title">
              Uploads
            </h2>
            <p className="uploads__line">Chunks upload to Google Drive in the background.</p>
            {otherAccounts ? (
              <p className="uploads__line" data-testid="other-accounts-uploads">
                {otherAccounts}
              </p>
            ) : null}
          </div>
          <button type="button" className="uploads__close" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
        <div className="uploads__toolbar">
          <div className="uploads__switches">
            <label className="switch">
              <input
                type="checkbox"
                role="switch"
                checked={state.autoUpload}
                disabled={state.savingPreference}
                onChange={(e) => void dialog.setAutoUpload(e.currentTarget.checked)}
              />
              <span className="switch__track" aria-hidden="true" />
              <span className="switch__text">
                <span className="switch__label">Auto-upload</span>
                <span className="switch__line">Upload each 1-hour chunk when recording finishes</span>
              </span>
            </label>
            {state.startAtLogin !== null ? (
              <label className="switch">
                <input
                  type="checkbox"
                  role="switch"
                  data-testid="start-at-login"
                  checked={state.startAtLogin}
                  disabled={state.savingStartAtLogin}
                  aria-describedby={state.startAtLoginError ? "start-at-login-error" : undefined}
                  onChange={(e) => void dialog.setStartAtLogin(e.currentTarget.checked)}
                />
                <span className="switch__track" aria-hidden="true" />
                <span className="switch__text">
                  <span className="switch__label">Start Korvelle when I log in</span>
                  <span className="switch__line">Opens hidden in the tray and uploads what waits</span>
                  {state.startAtLoginError ? (
                    // Inside the switch's label: a click here selects the text instead of turning the switch.
                    <span className="switch__line switch__error" id="start-at-login-error" role="alert" onClick={(e) => e.preventDefault()}>
                      {state.startAtLoginError}
                    </span>
                  ) : null}
                </span>
              </label>
            ) : null}
          </div>
          {ready.length > 0 ? (
            <button type="button" className="button button--primary uploads__all" onClick={() => void dialog.uploadAll()}>
              Upload all ({ready.length})
            </button>
          ) : null}
        </div>
        <div className="uploads__body">
          {jobs === null ? (
            <p className="uploads__empty">Loading uploads…</p>
          ) : jobs.length === 0 ? (
            <div className="uploads__empty">
              <p>No uploads queued</p>
              <p className="uploads__muted">Finished chunks will appear here.</p>
            </div>
          ) : (
            <>
              {ready.length > 0 ? (
                <section>
                  <h3 className="uploads__section">Ready</h3>
                  <ul className="uploads__list">
                    {ready.map((j) => (
                      <JobRow key={j.id} job={j} dialog={dialog} />
                    ))}
                  </ul>
                </section>
              ) : null}
              {others.length > 0 ? (
                <section>
                  <h3 className="uploads__section">In progress</h3>
                  <ul className="uploads__list">
                    {others.map((j) => (
                      <JobRow key={j.id} job={j} dialog={dialog} />
                    ))}
                  </ul>
                </section>
              ) : null}
            </>
          )}
        </div>
      </div>
    </div>
  );
}
