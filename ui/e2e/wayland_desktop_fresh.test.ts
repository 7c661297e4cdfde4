// The Wayland test desktop on a machine where no X server ran yet, so /tmp/.X11-unix does
// not exist: the file runs itself again in a mount namespace of its own whose /tmp is an
// empty file system (as root; skipped otherwise), so the machine's own X servers are not
// disturbed.
import { spawnSync } from "node:child_process";
import { existsSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { startWaylandDesktop } from "./wayland_desktop";

const inside = process.env.KORVELLE_FRESH_TMP === "1";
const root = process.getuid?.() === 0;
const ui = join(__dirname, "..");

describe.skipIf(!root)("the Wayland test desktop where no X server ran yet", () => {
  it("makes the X sockets' folder as an X server would, and XWayland starts", async () => {
    if (!inside) {
      const run = spawnSync(
        "unshare",
        [
          "--mount",
          "--propagation",
          "private",
          "sh",
          "-c",
          'mount -t tmpfs -o mode=1777 korvelle-fresh-tmp /tmp && exec "$@"',
          "sh",
          join(ui, "node_modules", ".bin", "vitest"),
          "run",
          "--config",
          "vitest.e2e.config.ts",
          "e2e/wayland_desktop_fresh.test.ts",
        ],
        { cwd: ui, env: { ...process.env, KORVELLE_FRESH_TMP: "1" }, encoding: "utf8", timeout: 120_000 },
      );
      expect(run.status, `${run.stdout}\n${run.stderr}`).toBe(0);
      expect(run.stdout).toMatch(/1 passed/);
      return;
    }
    expect(existsSync("/tmp/.X11-unix")).toBe(false);
    const desk = await startWaylandDesktop();
    try {
      expect(desk.env.DISPLAY).toMatch(/^:\d+$/);
      const folder = statSync("/tmp/.X11-unix");
      expect(folder.mode & 0o7777).toBe(0o1777);
      expect(folder.uid).toBe(0);
      expect(existsSync(`/tmp/.X11-unix/X${desk.env.DISPLAY.slice(1)}`)).toBe(true);
    } finally {
      await desk.stop();
    }
  });
});
