// Checks run inside a page, shared by the tests in Debian's Chromium and in the app's
// own engine: what of a screen is cut off or out of reach (measured on the layout's own
// boxes and scroll sizes), and what axe-core finds at WCAG 2.1 A/AA and in headings and
// landmarks.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

export interface Measure {
  // What cannot be brought into view, or is cut off.
  unreachable: string[];
  // Elements that scroll (the document as "document"), with their scroll and client heights.
  scrolling: Array<{ what: string; scrollHeight: number; clientHeight: number }>;
  // On the main screen: the header and footer boxes, which must stay inside the window.
  pinned: Array<{ what: string; top: number; bottom: number }>;
  viewport: { width: number; height: number };
}

// Measures the page as it is drawn now (run inside the page).
export function measure(): Measure {
  const doc = document.documentElement;
  const vw = doc.clientWidth;
  const vh = doc.clientHeight;
  const name = (el: Element) => {
    const text = (el.getAttribute("aria-label") || el.textContent || "").trim().slice(0, 40);
    return `${el.tagName.toLowerCase()}${el.className && typeof el.className === "string" ? "." + el.className.split(" ")[0] : ""} "${text}"`;
  };
  const scrollsY = (s: CSSStyleDeclaration) => s.overflowY === "auto" || s.overflowY === "scroll";
  const scrollsX = (s: CSSStyleDeclaration) => s.overflowX === "auto" || s.overflowX === "scroll";
  const E = 1;

  // Whether `el`'s box can be brought into view: inside each clipping or scrolling
  // ancestor's reach, up to the window.
  function reach(el: Element): string | null {
    const r = el.getBoundingClientRect();
    let box = { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
    const fitsFixed = (a: Element) => (box.top < -E || box.bottom > vh + E || box.left < -E || box.right > vw + E ? `outside the window in the fixed ${name(a)}` : null);
    if (getComputedStyle(el).position === "fixed") return fitsFixed(el);
    // An absolutely placed box escapes the clipping and scrolling of the ancestors between
    // it and its containing block (the nearest placed or transformed one).
    let absolute = getComputedStyle(el).position === "absolute";
    for (let a = el.parentElement; a && a !== doc && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (absolute && s.position === "static" && s.transform === "none") continue;
      absolute = s.position === "absolute";
      const ar = a.getBoundingClientRect();
      const sy = scrollsY(s);
      const sx = scrollsX(s);
      const originTop = ar.top + a.clientTop - a.scrollTop;
      const originLeft = ar.left + a.clientLeft - a.scrollLeft;
      if (sy) {
        if (box.top - originTop < -E || box.bottom - originTop > a.scrollHeight + E) return `outside the scroll range of ${name(a)}`;
        if (box.bottom - box.top > a.clientHeight + E) return `taller than the visible part of ${name(a)} (${Math.round(box.bottom - box.top)} > ${a.clientHeight})`;
      } else if (s.overflowY !== "visible" && (box.top < ar.top - E || box.bottom > ar.bottom + E)) return `cut off by ${name(a)}`;
      if (sx) {
        if (box.left - originLeft < -E || box.right - originLeft > a.scrollWidth + E) return `outside the scroll range of ${name(a)}`;
      } else if (s.overflowX !== "visible" && (box.left < ar.left - E || box.right > ar.right + E)) return `cut off by ${name(a)}`;
      // Inside a scroll container, it can be shown wherever the container itself is.
      if (sy || sx) box = { top: ar.top, bottom: ar.bottom, left: ar.left, right: ar.right };
      // A fixed layer does not move with the document: it must fit the window.
      if (s.position === "fixed") return fitsFixed(a);
    }
    const rootStyle = getComputedStyle(doc);
    const bodyStyle = getComputedStyle(document.body);
    const docScrolls = rootStyle.overflowY !== "hidden" && bodyStyle.overflowY !== "hidden";
    const top = box.top + window.scrollY;
    const bottom = box.bottom + window.scrollY;
    if (top < -E || box.left + window.scrollX < -E) return "above or left of the document";
    if (docScrolls ? bottom > doc.scrollHeight + E : bottom > vh + E) return "below the document's end";
    if (box.right + window.scrollX > Math.max(vw, doc.scrollWidth) + E) return "right of the document";
    return null;
  }

  const shown = (el: Element) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden" && el.closest("[inert]") === null;
  const parts = document.querySelectorAll("button, input, a[href], label, h1, h2, h3, p, [role=timer], [role=alert], [role=status], [role=dialog], header, footer");
  const unreachable: string[] = [];
  for (const el of parts) {
    if (!shown(el)) continue;
    const why = reach(el);
    if (why) unreachable.push(`${name(el)}: ${why}`);
  }
  const scrolling: Measure["scrolling"] = [];
  if (doc.scrollHeight > doc.clientHeight) scrolling.push({ what: "document", scrollHeight: doc.scrollHeight, clientHeight: doc.clientHeight });
  for (const el of document.querySelectorAll("body *")) {
    const s = getComputedStyle(el);
    if ((scrollsY(s) && el.scrollHeight > el.clientHeight + E) || (scrollsX(s) && el.scrollWidth > el.clientWidth + E))
      scrolling.push({ what: name(el), scrollHeight: el.scrollHeight, clientHeight: el.clientHeight });
  }
  const pinned = [...document.querySelectorAll(".main-header, .main-footer")].map((el) => {
    const r = el.getBoundingClientRect();
    return { what: name(el), top: Math.round(r.top), bottom: Math.round(r.bottom) };
  });
  return { unreachable, scrolling, pinned, viewport: { width: vw, height: vh } };
}

// Once the screen's entrance and transitions have played (the entrance slides and fades
// the page in; one cancelled on the way counts as done), two frames on.
export const settled = (page: Page) =>
  page.evaluate(async () => {
    await Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {})));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  });

type AxeResult = { violations: Array<{ id: string; impact: string; nodes: Array<{ target: unknown; failureSummary?: string }> }> };

// WCAG 2.1 A and AA, and the practices about headings and landmarks.
export async function axeViolations(page: Page) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { getRules(tags: string[]): Array<{ ruleId: string }>; run(ctx: unknown, o: unknown): Promise<AxeResult> } }).axe;
    const rules = axe.getRules(["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"]).map((r) => r.ruleId);
    const practices = [
      "page-has-heading-one",
      "heading-order",
      "empty-heading",
      "landmark-one-main",
      "landmark-banner-is-top-level",
      "landmark-contentinfo-is-top-level",
      "landmark-main-is-top-level",
      "landmark-no-duplicate-banner",
      "landmark-no-duplicate-contentinfo",
      "landmark-no-duplicate-main",
      "landmark-unique",
      "region",
    ];
    return axe.run(document, { runOnly: { type: "rule", values: [...rules, ...practices] } });
  });
  return result.violations.map((v) => ({ id: v.id, nodes: v.nodes.map((n) => `${JSON.stringify(n.target)} ${n.failureSummary ?? ""}`) }));
}

