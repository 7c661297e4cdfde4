// Runs one of the page's commands in a running Korvelle through its DevTools port, as
// the page's own code calls it, and prints the answer as JSON ({"ok":true,"value":...}
// or {"ok":false,"value":"<error>"}).
//
//   node page-command.mjs <DevTools port> <command> [<arguments as JSON>]
import { createRequire } from "node:module";

const require = createRequire(new URL("../../ui/package.json", import.meta.url));
const WebSocket = require("ws");

const [port, command, args = "{}"] = process.argv.slice(2);
if (!port || !command) {
  console.error("usage: node page-command.mjs <DevTools port> <command> [<arguments as JSON>]");
  process.exit(2);
}
const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
const page = targets.find((t) => t.type === "page" && t.url.endsWith("/index.html"));
if (!page) {
  console.error(`page-command: no page from korvelle://app/index.html on port ${port}`);
  process.exit(1);
}

// Waits for the bridge the shell hands the page, then calls it.
const expression = `(async () => {
  for (let i = 0; i < 300 && !window.__KORVELLE__; i++) await new Promise((r) => setTimeout(r, 100));
  try {
    return { ok: true, value: await window.__KORVELLE__.invoke(${JSON.stringify(command)}, ${args}) };
  } catch (e) {
    return { ok: false, value: String(e?.message ?? e) };
  }
})()`;
const socket = new WebSocket(page.webSocketDebuggerUrl, { perMessageDeflate: false });
socket.on("error", (e) => {
  console.error(`page-command: ${e.message}`);
  process.exit(1);
});
socket.on("open", () =>
  socket.send(JSON.stringify({ id: 1, method: "Runtime.evaluate", params: { expression, awaitPromise: true, returnByValue: true } })),
);
socket.on("message", (data) => {
  const reply = JSON.parse(data.toString());
  if (reply.id !== 1) return;
  if (reply.error || reply.result?.exceptionDetails) {
    console.error(`page-command: ${JSON.stringify(reply.error ?? reply.result.exceptionDetails)}`);
    process.exit(1);
  }
  console.log(JSON.stringify(reply.result.result.value));
  socket.close();
});
