// The whole road of one recording with real parts: the app under Xvfb records the
// screen with the real FFmpeg, queues the segment, and the upload worker delivers it
// through the local service stand-in to its Drive endpoint.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Connected, type Devservice, invoke, type RunningApp, startDevservice, startSession, stopSession, waitFor, type Xvfb } from "./harness";
import { findSecrets } from "./secrets";

let xvfb: Xvfb;
let app: RunningApp;
let conn: Connected;
let service: Devservice;
let base = "";

async function api<T>(path: string, init: RequestInit & { token?: string } = {}): Promise<T> {
  const headers: Record<string, string> = { "content-type": "application/json" };
  if (init.token) headers.authorization = `Bearer ${init.token}`;
  const r = await fetch(base + path, { ...init, headers });
  const body = await r.json();
  if (!r.ok) throw new Error(`${path}: ${r.status} ${JSON.stringify(body)}`);
  return body as T;
}

beforeAll(async () => {
  service = await startDevservice();
  base = service.base;
  ({ xvfb, app, conn } = await startSession());
});

afterAll(async () => {
  await stopSession({ xvfb, app, conn });
  await service?.stop();
  service?.remove();
});

describe("a recording from start to Drive", () => {
  it("records, queues the last segment on stop and uploads it through the service", async () => {
    const { page } = conn;
    const login = await api<{ accessToken: string; refreshToken: string }>("/api/desktop/auth/login", {
      method: "POST",
      body: JSON.stringify({ email: "dana.reyes@korvelle.test", password: "korvelle-dev-1" }),
    });
    const session = await api<{ recording: { id: string } }>("/api/desktop/recordings/session-start", {
      method: "POST",
      token: login.accessToken,
      body: JSON.stringify({ shiftId: "shift_daily_anytime", startedAt: new Date().toISOString() }),
    });
    expect(await invoke(page, "set_upload_session", { apiBase: base, accessToken: login.accessToken, refreshToken: login.refreshToken })).toEqual({
      ok: true,
      value: null,
    });

    const segmentEvents = page.evaluate(
      () =>
        new Promise((resolve) => {
          const bridge = (window as unknown as { __KORVELLE__: { listen(e: string, h: (p: unknown) => void): () => void } }).__KORVELLE__;
          const seen: Record<string, unknown> = {};
          for (const name of ["recording://segment-queued", "recording://segment-registered", "recording://segment-register-failed"])
            bridge.listen(name, (payload) => {
              seen[name] = payload;
              if (name === "recording://segment-queued") resolve(seen); // announced after the registration
            });
        }),
    );
    const completed = page.evaluate(
      () =>
        new Promise((resolve) => {
          const bridge = (window as unknown as { __KORVELLE__: { listen(e: string, h: (p: unknown) => void): () => void } }).__KORVELLE__;
          bridge.listen("upload://completed", resolve);
        }),
    );

    const started = await invoke(page, "start_native_recording", {
      shiftId: "shift_daily_anytime",
      serverRecordingId: session.recording.id,
      startedAtMs: Date.now(),
      preset: { width: 640, height: 360, fps: 5, crf: 30 },
      allowIdleRecording: true,
    });
    expect(started.ok, JSON.stringify(started.value)).toBe(true);
    expect(String(started.value)).toMatch(/korvelle-.*-000\.mkv$/);
    expect(await invoke(page, "is_native_recording_active")).toEqual({ ok: true, value: true });
    expect(await invoke(page, "start_native_recording")).toEqual({ ok: false, value: "A recording is already in progress." });

    await new Promise((r) => setTimeout(r, 4000));
    const stopped = await invoke(page, "stop_native_recording");
    expect(stopped.ok, JSON.stringify(stopped.value)).toBe(true);
    const result = stopped.value as { segmentsAutoQueued: boolean; segmentsQueued: number; fileSizeBytes: number; mimeType: string };
    expect(result).toMatchObject({ segmentsAutoQueued: true, segmentsQueued: 1, mimeType: "video/mp4" });
    expect(await invoke(page, "is_native_recording_active")).toEqual({ ok: true, value: false });

    const seen = (await segmentEvents) as Record<string, Record<string, unknown>>;
    expect(seen["recording://segment-register-failed"]).toBeUndefined();
    expect(seen["recording://segment-queued"]).toMatchObject({ segmentIndex: 0 });
    expect(seen["recording://segment-registered"]).toMatchObject({ segmentIndex: 0, recordingId: session.recording.id });

    await waitFor("upload://completed", () => Promise.race([completed.then(() => true), new Promise<undefined>((r) => setTimeout(r, 500))]), 90_000);
    expect(await invoke(page, "pending_upload_count")).toEqual({ ok: true, value: 0 });

    const recordings = await api<{ recordings: Array<{ id: string; finalized: boolean; driveFileId: string | null }> }>("/__inspect/recordings");
    const recorded = recordings.recordings.find((r) => r.id === session.recording.id);
    expect(recorded).toMatchObject({ finalized: true });
    const drive = await api<{ files: Array<{ id: string; size: number }> }>("/__inspect/drive");
    const file = drive.files.find((f) => f.id === recorded!.driveFileId);
    expect(file?.size).toBeGreaterThan(1024);

    // Neither the tokens handed over nor the password reached anything Korvelle wrote.
    const secrets = { "access token": login.accessToken, "refresh token": login.refreshToken, password: "korvelle-dev-1" };
    expect(findSecrets(secrets, [app.dataHome], { "stderr of the app": app.stderr() })).toEqual([]);
  });
});
