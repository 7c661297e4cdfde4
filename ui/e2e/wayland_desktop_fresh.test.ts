// The Wayland test desktop on a machine where no X server ran yet, so /tmp/.X11-unix does
// not exist: the file runs itself again in a mount namespace of its own whose /tmp is an
// empty file system (as root; skipped otherwise), so the machine's own X servers are not
// disturbed. A clone under /tmp is bound back into the empty /tmp at its own path.
import { spawnSync } from "node:child_process";
import { existsSync, realpathSync, statSync } from "node:fs";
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
          // The clone may itself live under /tmp: the old /tmp stays reachable under a
          // holder (/mnt, private to this namespace) and the clone is bound back in place.
          'mount -t tmpfs korvelle-holder /mnt && mkdir /mnt/old && mount --bind /tmp /mnt/old && ' +
            'mount -t tmpfs -o mode=1777 korvelle-fresh-tmp /tmp && ' +
            'case "$KORVELLE_REPO" in /tmp/*) mkdir -p "$KORVELLE_REPO" && mount --bind "/mnt/old${KORVELLE_REPO#/tmp}" "$KORVELLE_REPO";; esac && ' +
            'exec "$@"',
          "sh",
          join(ui, "node_modules", ".bin", "vitest"),
          "run",
          "--config",
          "vitest.e2e.config.ts",
          "e2e/wayland_desktop_fresh.test.ts",
        ],
        { cwd: ui, env: { ...process.env, KORVELLE_FRESH_TMP: "1", KORVELLE_REPO: realpathSync(join(ui, "..")) }, encoding: "utf8", timeout: 120_000 },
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
