import { describe, expect, it, vi } from "vitest";
import { createBridge, installShellBridge, type RemoteBridge } from "../src/bridge/shell";

// A remote bridge like the one on the web channel; `answer` plays the native side.
function fakeRemote() {
  let replyCb: (id: number, ok: boolean, json: string) => void = () => {};
  let eventCb: (name: string, json: string) => void = () => {};
  const calls: Array<{ id: number; command: string; args: unknown }> = [];
  const remote: RemoteBridge = {
    invoke: (id, command, argsJson) => calls.push({ id, command, args: JSON.parse(argsJson) }),
    reply: { connect: (cb) => (replyCb = cb) },
    event: { connect: (cb) => (eventCb = cb) },
  };
  return {
    remote,
    calls,
    answer: (id: number, ok: boolean, value: unknown) => replyCb(id, ok, JSON.stringify(value)),
    emit: (name: string, payload: unknown) => eventCb(name, JSON.stringify(payload)),
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("bridge", () => {
  it("settles each call by its own reply, in any order", async () => {
    const f = fakeRemote();
    const bridge = createBridge(Promise.resolve(f.remote));
    const a = bridge.invoke("load_desktop_session");
    const b = bridge.invoke("set_upload_preferences", { autoUpload: false });
    await flush();
    expect(f.calls.map((c) => c.command)).toEqual(["load_desktop_session", "set_upload_preferences"]);
    expect(f.calls[1].args).toEqual({ autoUpload: false });
    f.answer(f.calls[1].id, false, "Permission denied (os error 13)");
    f.answer(f.calls[0].id, true, null);
    f.answer(f.calls[0].id, true, "a late duplicate is ignored");
    await expect(a).resolves.toBeNull();
    await expect(b).rejects.toBe("Permission denied (os error 13)");
  });

  it("delivers events to every listener of the name until it unlistens", async () => {
    const f = fakeRemote();
    const bridge = createBridge(Promise.resolve(f.remote));
    const one = vi.fn();
    const two = vi.fn();
    const unlisten = bridge.listen("upload://completed", one);
    bridge.listen("upload://completed", two);
    await flush();
    f.emit("upload://completed", { jobId: "j1" });
    f.emit("upload://failed", { jobId: "j2" });
    unlisten();
    f.emit("upload://completed", { jobId: "j3" });
    expect(one.mock.calls).toEqual([[{ jobId: "j1" }]]);
    expect(two.mock.calls).toEqual([[{ jobId: "j1" }], [{ jobId: "j3" }]]);
  });

  it("is installed only inside the shell", () => {
    expect(installShellBridge({})).toBeUndefined();
    const f = fakeRemote();
    const global: Record<string, unknown> = { qt: { webChannelTransport: {} } };
    class Channel {
      constructor(_t: unknown, init: (c: { objects: Record<string, unknown> }) => void) {
        init({ objects: { bridge: f.remote } });
      }
    }
    const bridge = installShellBridge(global as never, Channel);
    expect(bridge).toBeDefined();
    expect(global.__KORVELLE__).toBe(bridge);
  });
});
