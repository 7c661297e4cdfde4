import type { IndexHtmlTransformContext } from "vite";
import { describe, expect, it } from "vitest";
import { preloadFontsPlugin } from "../vite/preload_fonts";

const OUTFIT = /^assets\/outfit-latin-\d+-normal-[\w-]+\.woff2$/;

// The plugin's index.html step, given the names a build wrote.
function links(files: string[]) {
  const hook = preloadFontsPlugin(OUTFIT).transformIndexHtml as { handler: (html: string, context: IndexHtmlTransformContext) => unknown };
  const bundle = Object.fromEntries(files.map((f) => [f, {}]));
  return hook.handler("<html></html>", { path: "/index.html", filename: "index.html", bundle } as unknown as IndexHtmlTransformContext);
}

describe("font preloads in the document's head", () => {
  it("names each weight of the face once, in CORS mode as fonts are fetched, and nothing else", () => {
    const tags = links([
      "assets/main-BWFul82C.js",
      "assets/outfit-latin-600-normal-B7SfZ07L.woff2",
      "assets/jetbrains-mono-latin-500-normal-BWZEU5yA.woff2",
      "assets/outfit-latin-400-normal-BGsTXAXT.woff2",
      "assets/main-Cuyzvfhk.css",
    ]) as Array<{ tag: string; attrs: Record<string, string>; injectTo: string }>;
    expect(tags).toEqual([
      { tag: "link", attrs: { rel: "preload", href: "/assets/outfit-latin-400-normal-BGsTXAXT.woff2", as: "font", type: "font/woff2", crossorigin: "" }, injectTo: "head" },
      { tag: "link", attrs: { rel: "preload", href: "/assets/outfit-latin-600-normal-B7SfZ07L.woff2", as: "font", type: "font/woff2", crossorigin: "" }, injectTo: "head" },
    ]);
  });

  it("fails the build when no font matches, rather than leaving the preloads out unseen", () => {
    expect(() => links(["assets/main-BWFul82C.js", "assets/outfit-latin-400-normal.ttf"])).toThrow(/no font file in the build matches/);
  });
});
