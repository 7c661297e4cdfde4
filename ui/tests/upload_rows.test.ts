import { describe, expect, it } from "vitest";
import { dateLabel, durationText, progressIsIndeterminate, rowTone, showsProgressBar, statusText, timeRange } from "../src/bridge/upload_rows";

describe("upload row", () => {
  it.each([
    ["ready", 0, "Ready to upload", "ready", false],
    ["pending", 0, "Queued…", "processing", true],
    ["creating", 0, "Preparing…", "processing", true],
    ["uploading", 0, "Uploading…", "uploading", true],
    ["uploading", 37, "Uploading 37%", "uploading", true],
    ["finalizing", 100, "Saving…", "uploading", true],
    ["completed", 100, "Saved to Drive", "done", false],
    ["failed", 12, "Failed", "error", false],
    ["processing", 0, "Queued…", "processing", true],
    ["something-new", 0, "Queued…", "processing", false],
  ])("%s at %i%% reads %j, tone %s, bar %s", (status, percent, text, tone, bar) => {
    expect(statusText({ status, percent })).toBe(text);
    expect(rowTone(status)).toBe(tone);
    expect(showsProgressBar(status)).toBe(bar);
  });

  it("runs the bar indeterminate until an upload has progress", () => {
    expect(progressIsIndeterminate({ status: "uploading", percent: 0 })).toBe(true);
    expect(progressIsIndeterminate({ status: "uploading", percent: 37 })).toBe(false);
  });

  it.each([
    [45, "45s"],
    [0, "0s"],
    [59, "59s"],
    [60, "1 min"],
    [120, "2 min"],
    [125, "2m 5s"],
    [3599, "59m 59s"],
    [3600, "1h"],
    [3900, "1h 5m"],
    [3659, "1h"],
    [7260, "2h 1m"],
  ])("duration of %i s is %s", (s, text) => {
    expect(durationText(s)).toBe(text);
  });

  it("shows the time range of a segment", () => {
    expect(timeRange({ startedAt: "2025-03-04T09:05:00", endedAt: "2025-03-04T10:05:00" })).toBe("09:05–10:05");
  });

  it.each([
    [{ startedAt: "2025-01-05T09:00:00", label: "x" }, "Sun, Jan 5"],
    [{ startedAt: "2025-13-45T09:00:00", label: "x" }, "2025-13-45"],
    [{ startedAt: "", label: " Morning block · 09:00 " }, "Morning block"],
    [{ startedAt: "", label: "Plain" }, "Plain"],
  ])("date label of %j is %s", (job, label) => {
    expect(dateLabel(job, "en-US")).toBe(label);
  });
});
