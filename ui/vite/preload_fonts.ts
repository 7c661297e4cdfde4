// The stylesheet names the page's typeface, so the engine asks for each of its weights only
// when the first layout finds text set in it. Until a weight arrives the text shows in a
// fallback face, and each weight that arrives lays the page out and paints it again. Named
// in the document's head, the weights load beside the stylesheet and the script, and are
// there for the first layout.
import type { Plugin } from "vite";

export function preloadFontsPlugin(pattern: RegExp): Plugin {
  return {
    name: "korvelle:preload-fonts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, context) {
        const files = Object.keys(context.bundle ?? {})
          .filter((name) => pattern.test(name))
          .sort();
        if (!files.length) throw new Error(`no font file in the build matches ${pattern}`);
        return files.map((name) => ({
          tag: "link",
          // Fonts are always fetched in CORS mode; the preload must ask the same way to be used.
          attrs: { rel: "preload", href: `/${name}`, as: "font", type: "font/woff2", crossorigin: "" },
          injectTo: "head" as const,
        }));
      },
    },
  };
}
