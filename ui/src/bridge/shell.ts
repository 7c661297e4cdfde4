// The page's end of the bridge to the native side. Inside the desktop shell the page
// finds Qt's web-channel transport; with it and the QWebChannel client (bundled with
// the page, so no script blocks the page's start) this module builds the global
// `__KORVELLE__` object with `invoke` (named commands) and `listen` (named events).
import { QWebChannel } from "qwebchannel";

export type EventHandler = (payload: unknown) => void;

export interface ShellBridge {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: EventHandler): () => void;
}

// The remote object the native side registers on the channel as "bridge".
export interface RemoteBridge {
  invoke(callId: number, command: string, argsJson: string): void;
  reply: { connect(cb: (callId: number, ok: boolean, payloadJson: string) => void): void };
  event: { connect(cb: (name: string, payloadJson: string) => void): void };
}

function parsePayload(json: string): unknown {
  try {
    return JSON.parse(json);
  } catch {
    return json;
  }
}

// Builds the bridge over a promise of the remote object. Each call gets an id and is
// settled by the one reply that carries it; events go to every handler of their name.
export function createBridge(remote: Promise<RemoteBridge>): ShellBridge {
  let nextId = 1;
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const handlers = new Map<string, Set<EventHandler>>();

  const ready = remote.then((r) => {
    r.reply.connect((callId, ok, payloadJson) => {
      const call = pending.get(callId);
      if (!call) return;
      pending.delete(callId);
      const payload = parsePayload(payloadJson);
      if (ok) call.resolve(payload);
      else call.reject(payload);
    });
    r.event.connect((name, payloadJson) => {
      const set = handlers.get(name);
      if (!set) return;
      const payload = parsePayload(payloadJson);
      for (const h of [...set]) {
        try {
          h(payload);
        } catch (e) {
          console.error(`[bridge] handler of ${name} failed`, e);
        }
      }
    });
    return r;
  });

  return {
    invoke<T>(command: string, args: Record<string, unknown> = {}) {
      return ready.then(
        (r) =>
          new Promise<T>((resolve, reject) => {
            const id = nextId++;
            pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
            r.invoke(id, command, JSON.stringify(args));
          }),
      );
    },
    listen(event, handler) {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        set!.delete(handler);
      };
    },
  };
}

export type ChannelClient = new (transport: unknown, init: (channel: { objects: Record<string, unknown> }) => void) => unknown;

interface QtGlobals {
  qt?: { webChannelTransport?: unknown };
  __KORVELLE__?: ShellBridge;
}

// Installs `__KORVELLE__` when the page runs inside the shell; returns it, or
// undefined in an ordinary browser.
export function installShellBridge(global: QtGlobals = globalThis as QtGlobals, Channel: ChannelClient = QWebChannel): ShellBridge | undefined {
  if (global.__KORVELLE__) return global.__KORVELLE__;
  const transport = global.qt?.webChannelTransport;
  if (!transport) return undefined;
  const remote = new Promise<RemoteBridge>((resolve) => {
    new Channel(transport, (channel) => resolve(channel.objects.bridge as RemoteBridge));
  });
  global.__KORVELLE__ = createBridge(remote);
  return global.__KORVELLE__;
}

export function shellBridge(): ShellBridge | undefined {
  return (globalThis as QtGlobals).__KORVELLE__;
}

export function isInsideShell(): boolean {
  return shellBridge() !== undefined;
}
