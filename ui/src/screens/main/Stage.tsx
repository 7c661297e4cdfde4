// The centre of the main screen. Only the parts that show elapsed time (shift card,
// status dot, timer, quota countdown) follow the controller's once-a-second tick, which
// rests while the window is hidden or minimised; the rest redraws on state.
import { type Ref, useLayoutEffect, useRef, useSyncExternalStore } from "react";
import type { AccountStore } from "../../account/account_store";
import type { RecordingController } from "../../main/recording_controller";
import {
  quotaCountdown,
  recordButtonState,
  recordHint,
  shiftCardTone,
  statusLabel,
  statusTone,
  type View,
} from "../../main/texts";
import { type TickingPart, viewAt, writePart } from "../../main/ticking";

export interface StageProps {
  account: AccountStore;
  controller: RecordingController;
  forcedUpdate: boolean;
}

function useView({ account, controller }: StageProps, now: number): View {
  const a = useSyncExternalStore(account.subscribe, account.getState);
  const c = useSyncExternalStore(controller.subscribe, controller.getState);
  return viewAt(a, c, now);
}

// A part that changes every second. React renders it when the state changes; its text
// (or the dot's dimming) is written by the tick and after each render, never as React
// children, so the two never disagree.
function Ticking({ props, part }: { props: StageProps; part: TickingPart }) {
  const { account, controller } = props;
  const view = useView(props, Date.now());
  const ref = useRef<HTMLElement | null>(null);
  // After every render (before it is shown) and at every tick.
  useLayoutEffect(() => {
    const write = (now: number) => {
      if (ref.current) writePart(ref.current, part, viewAt(account.getState(), controller.getState(), now));
    };
    write(Date.now());
    return controller.onTick(write);
  });
  if (part === "dot") return <span ref={ref} className="status-label__dot" aria-hidden="true" />;
  if (part === "timer") return <div ref={ref as Ref<HTMLDivElement>} className="timer mono" role="timer" aria-label="Recording time" aria-live="off" data-testid="timer" />;
  if (part === "card") return <div ref={ref as Ref<HTMLDivElement>} className={`shift-card shift-card--${shiftCardTone(view.me)}`} data-testid="shift-card" />;
  return quotaCountdown(view) !== null ? <div ref={ref as Ref<HTMLDivElement>} className="quota-countdown" data-testid="quota-countdown" /> : null;
}

export function Stage(props: StageProps) {
  const view = useView(props, Date.now());
  const { note } = useSyncExternalStore(props.controller.subscribe, props.controller.getState);
  const label = statusLabel(view);
  const button = recordButtonState({ ...view, forcedUpdate: props.forcedUpdate });
  const tone = statusTone({ ...view, forcedUpdate: props.forcedUpdate });
  return (
    <section className="stage">
      <Ticking props={props} part="card" />
      {/* Announced as it changes: "Updating…" while a cached view waits for the service. */}
      <div className={`status-label status-label--${tone}`} data-testid="status-label" aria-live="polite">
        {view.recording ? <Ticking props={props} part="dot" /> : null}
        {label}
      </div>
      <Ticking props={props} part="timer" />
      <Ticking props={props} part="countdown" />
      <button
        type="button"
        className={`record-button ${view.recording ? "record-button--stop" : "record-button--start"}`}
        aria-label={view.recording ? "Stop recording" : "Start recording"}
        aria-describedby="record-hint"
        aria-disabled={button !== "on" || undefined}
        onClick={() => button === "on" && void props.controller.press()}
      >
        <span className="record-button__ring" aria-hidden="true" />
        <span className="record-button__core">{view.recording ? "Stop" : "Start"}</span>
      </button>
      <p className="record-hint" id="record-hint" data-testid="record-hint">
        {recordHint(view)}
      </p>
      {/* Always in the page, so a screen reader hears every note that comes into it. */}
      <p className="status-note" role="status" aria-live="polite" data-testid="status-note">
        {note}
      </p>
    </section>
  );
}
