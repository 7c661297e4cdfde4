// The recording frame's page: the frame pulses by stepping its level attribute.
import { startPulse } from "./pulse";

const frame = document.querySelector<HTMLElement>(".frame");
if (frame) startPulse((level) => frame.setAttribute("data-pulse", String(level)));
