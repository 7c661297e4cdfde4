// The centre of the main screen. Only the parts that show elapsed time (shift card,
// timer, quota countdown) follow the controller's once-a-second tick, which rests while
// the window is hidden or minimised; the rest redraws on state.
import { useEffect, useState, useSyncExternalStore } from "react";
import type { AccountStore } from "../../account/account_store";
import type { RecordingController } from "../../main/recording_controller";
import {
  quotaCountdown,
  recordButtonDisabled,
  recordHint,
  shiftCardText,
  shiftCardTone,
  statusLabel,
  timerText,
  type View,
} from "../../main/texts";

export interface StageProps {
  account: AccountStore;
  controller: RecordingController;
  forcedUpdate: boolean;
}

// The controller's clock while recording and seen; otherwise the time of the last state change.
function useNow(controller: RecordingController): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => controller.onTick(setNow), [controller]);
  return now;
}

function useView({ account, controller }: StageProps, now: number): View {
  const a = useSyncExternalStore(account.subscribe, account.getState);
  const c = useSyncExternalStore(controller.subscribe, controller.getState);
  const recording = c.phase === "recording";
  return {
    me: a.me,
    loading: a.loading,
    recording,
    starting: c.phase === "starting",
    elapsed: recording && c.recordingStart !== null ? Math.max(0, Math.floor((now - c.recordingStart) / 1000)) : 0,
    limit: c.limit,
    permissionOk: c.permissionOk,
    permissionText: c.permissionText,
  };
}

// The parts that change every second.
function Ticking({ props, part }: { props: StageProps; part: "card" | "timer" | "countdown" | "dot" }) {
  const now = useNow(props.controller);
  const view = useView(props, now);
  // The dot pulses with the timer's own tick: a running CSS animation would keep the
  // engine drawing frames all the time.
  if (part === "dot") return <span className={`status-label__dot${view.elapsed % 2 ? " status-label__dot--dim" : ""}`} aria-hidden="true" />;
  if (part === "timer") {
    return (
      <div className="timer mono" role="timer" aria-live="off" data-testid="timer">
        {timerText(view.elapsed)}
      </div>
    );
  }
  if (part === "card") {
    return (
      <div className={`shift-card shift-card--${shiftCardTone(view.me)}`} data-testid="shift-card">
        {shiftCardText(view)}
      </div>
    );
  }
  const countdown = quotaCountdown(view);
  return countdown ? (
    <div className="quota-countdown" data-testid="quota-countdown">
      {countdown}
    </div>
  ) : null;
}

export function Stage(props: StageProps) {
  const view = useView(props, Date.now());
  const { note } = useSyncExternalStore(props.controller.subscribe, props.controller.getState);
  const label = statusLabel(view);
  const disabled = recordButtonDisabled({ ...view, forcedUpdate: props.forcedUpdate });
  return (
    <section className="stage">
      <Ticking props={props} part="card" />
      <div className={`status-label status-label--${label.toLowerCase()}`} data-testid="status-label">
        {view.recording ? <Ticking props={props} part="dot" /> : null}
        {label}
      </div>
      <Ticking props={props} part="timer" />
      <Ticking props={props} part="countdown" />
      <button
        type="button"
        className={`record-button ${view.recording ? "record-button--stop" : "record-button--start"}`}
        aria-label={view.recording ? "Stop recording" : "Start recording"}
        disabled={disabled}
        onClick={() => void props.controller.press()}
      >
        <span className="record-button__ring" aria-hidden="true" />
        <span className="record-button__core">{view.recording ? "Stop" : "Start"}</span>
      </button>
      <p className="record-hint" data-testid="record-hint">
        {recordHint(view)}
      </p>
      {note ? (
        <p className="status-note" role="status" data-testid="status-note">
          {note}
        </p>
      ) : null}
    </section>
  );
}
