import { useEffect, useState } from "react";
import { isInsideShell, shellBridge } from "./bridge/shell";

// The first screen: shows that the page is up and whether the native side answers.
export function BootScreen() {
  const [status, setStatus] = useState("Starting…");

  useEffect(() => {
    const bridge = shellBridge();
    if (!bridge) {
      setStatus("Running outside the desktop app.");
      return;
    }
    bridge
      .invoke<boolean>("is_native_recording_active")
      .then((recording) => setStatus(recording ? "Recording in progress." : "Ready."))
      .catch((e) => setStatus(`The native side did not answer: ${String(e)}`));
  }, []);

  return (
    <main className="boot">
      <h1 className="boot__title">Korvelle</h1>
      <p className="boot__status" data-testid="boot-status">
        {status}
      </p>
      <p className="boot__where">{isInsideShell() ? "Desktop app" : "Browser"}</p>
    </main>
  );
}
