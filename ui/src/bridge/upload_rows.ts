// The texts and tones of one row of the upload list.
import type { UploadJob } from "./commands";

export type RowTone = "done" | "error" | "ready" | "uploading" | "processing";

export function statusText(job: Pick<UploadJob, "status" | "percent">): string {
  switch (job.status) {
    case "ready":
      return "Ready to upload";
    case "creating":
      return "Preparing…";
    case "uploading":
      return job.percent > 0 ? `Uploading ${job.percent}%` : "Uploading…";
    case "finalizing":
      return "Saving…";
    case "completed":
      return "Saved to Drive";
    case "failed":
      return "Failed";
    default:
      return "Queued…";
  }
}

export function rowTone(status: string): RowTone {
  switch (status) {
    case "completed":
      return "done";
    case "failed":
      return "error";
    case "ready":
      return "ready";
    case "uploading":
    case "finalizing":
      return "uploading";
    default:
      return "processing";
  }
}

// What the main screen's status note says of a job on its way: "Uploading…", the row's
// word, once for the whole way; the figure and the steps are the row's and its bar's (a
// note that changed with every chunk or step would be read out again and again).
// Nothing for a job not on its way.
export function uploadNote(job: Pick<UploadJob, "status">): string | null {
  return ["creating", "uploading", "finalizing"].includes(job.status) ? statusText({ status: "uploading", percent: 0 }) : null;
}

const BAR_STATUSES = new Set(["uploading", "pending", "creating", "finalizing", "processing"]);
export const showsProgressBar = (status: string) => BAR_STATUSES.has(status);
// The bar runs indeterminate until bytes move.
export const progressIsIndeterminate = (job: Pick<UploadJob, "status" | "percent">) => !(job.status === "uploading" && job.percent > 0);

export function dateLabel(job: Pick<UploadJob, "startedAt" | "label">, locale?: string): string {
  const day = (job.startedAt ?? "").slice(0, 10);
  if (!day) return (job.label ?? "").split("·")[0].trim();
  const date = new Date(`${day}T12:00:00`);
  if (Number.isNaN(date.getTime())) return day;
  return date.toLocaleDateString(locale, { weekday: "short", month: "short", day: "numeric" });
}

export function timeRange(job: Pick<UploadJob, "startedAt" | "endedAt">): string {
  return `${(job.startedAt ?? "").slice(11, 16)}–${(job.endedAt ?? "").slice(11, 16)}`;
}

export function durationText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  const r = s % 60;
  if (m < 60) return r > 0 ? `${m}m ${r}s` : `${m} min`;
  const h = Math.floor(m / 60);
  const rest = m % 60;
  return rest > 0 ? `${h}h ${rest}m` : `${h}h`;
}
