// Modal dialogs hold the keyboard. While one is open, everything else in the page is
// `inert` (no focus, no clicks, hidden from screen readers), Tab and Shift+Tab go round
// its own controls only, and Escape does what the dialog says, if anything. The dialog
// with the highest rank holds the keyboard (the one drawn on top: the forced update
// over the cooling reminder over the uploads dialog; among equals, the latest); the
// others wait inert under it. When a dialog closes, focus goes back to where it was
// before the dialog opened, or to the dialog's fallback when that is gone.
import { useLayoutEffect, useRef, type RefObject } from "react";

export interface HoldOptions {
  // Drawn over dialogs of a lower rank.
  rank: number;
  // Focus on opening: the first control ("first") or the dialog itself ("dialog"), which
  // then needs tabIndex -1.
  initial?: "first" | "dialog";
  onEscape?: () => void;
  // Where focus goes on closing when the element focused before the dialog opened is
  // gone or cannot take focus.
  fallback?: () => HTMLElement | null;
}

// How the dialogs are drawn over each other.
export const DIALOG_RANK = { uploads: 1, cooling: 2, forcedUpdate: 3 } as const;

interface Layer {
  dialog: HTMLElement;
  options: HoldOptions;
  opener: HTMLElement | null;
  order: number;
}

const TABBABLE = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])';

// The controls Tab reaches inside `root`, in order.
export function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && el.closest("[inert]") === null && el.getClientRects().length > 0,
  );
}

const canFocus = (el: HTMLElement | null): el is HTMLElement =>
  !!el && el.isConnected && el !== el.ownerDocument.body && el.closest("[inert]") === null && !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0;

let layers: Layer[] = [];
let madeInert: HTMLElement[] = [];
let watcher: MutationObserver | null = null;
let opened = 0;

const top = (): Layer | undefined =>
  layers.reduce<Layer | undefined>((best, l) => (!best || l.options.rank > best.options.rank || (l.options.rank === best.options.rank && l.order > best.order) ? l : best), undefined);

// Everything beside the top dialog and its ancestors is made inert; what was inert
// before (for its own reasons) is left alone. Done again whenever the page around the
// dialog changes, so a part that appears later (an update banner) is inert too.
function apply() {
  watcher?.disconnect();
  for (const el of madeInert) el.removeAttribute("inert");
  madeInert = [];
  const held = top();
  if (!held) return;
  const body = held.dialog.ownerDocument.body;
  watcher ??= new MutationObserver(apply);
  for (let node: HTMLElement = held.dialog; node !== body && node.parentElement; node = node.parentElement) {
    const parent = node.parentElement;
    for (const sibling of parent.children) {
      if (sibling === node || !(sibling instanceof HTMLElement) || sibling.hasAttribute("inert")) continue;
      if (sibling instanceof HTMLScriptElement || sibling instanceof HTMLStyleElement) continue;
      sibling.setAttribute("inert", "");
      madeInert.push(sibling);
    }
    watcher.observe(parent, { childList: true });
  }
}

function onKey(e: KeyboardEvent) {
  const held = top();
  if (!held || e.defaultPrevented) return;
  if (e.key === "Escape" && held.options.onEscape) {
    e.preventDefault();
    held.options.onEscape();
    return;
  }
  if (e.key !== "Tab") return;
  const controls = tabbables(held.dialog);
  const active = held.dialog.ownerDocument.activeElement as HTMLElement | null;
  const inside = !!active && held.dialog.contains(active);
  if (!controls.length) {
    e.preventDefault();
    if (!inside) held.dialog.focus();
    return;
  }
  const first = controls[0];
  const last = controls[controls.length - 1];
  // Round the ends, and back in from anywhere outside (the page's body after a click on
  // nothing, the dialog itself).
  const at = inside ? controls.indexOf(active) : -1;
  if (e.shiftKey && (at === 0 || at === -1)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (at === controls.length - 1 || at === -1)) {
    e.preventDefault();
    first.focus();
  }
}

function focusInto(layer: Layer) {
  const first = layer.options.initial === "dialog" ? null : tabbables(layer.dialog)[0];
  (first ?? layer.dialog).focus();
}

// Holds the keyboard in `dialog` until the answer is called.
export function holdKeyboard(dialog: HTMLElement, options: HoldOptions): () => void {
  const doc = dialog.ownerDocument;
  const active = doc.activeElement as HTMLElement | null;
  const layer: Layer = { dialog, options, opener: active && active !== doc.body ? active : null, order: ++opened };
  if (!layers.length) doc.addEventListener("keydown", onKey, true);
  layers = [...layers, layer];
  apply();
  if (top() === layer) focusInto(layer);
  let released = false;
  return () => {
    if (released) return;
    released = true;
    const wasTop = top() === layer;
    layers = layers.filter((l) => l !== layer);
    apply();
    if (!layers.length) {
      doc.removeEventListener("keydown", onKey, true);
      watcher?.disconnect();
      watcher = null;
    }
    if (!wasTop) return;
    const next = top();
    if (next) {
      if (!next.dialog.contains(doc.activeElement)) focusInto(next);
      return;
    }
    const target = canFocus(layer.opener) ? layer.opener : (options.fallback?.() ?? null);
    if (canFocus(target)) target.focus();
  };
}

// The hook for a dialog component: holds the keyboard while the component is shown.
// The options are read when they are used, so they may change between renders.
export function useKeyboardHold<T extends HTMLElement>(options: HoldOptions): RefObject<T> {
  const ref = useRef<T>(null);
  const latest = useRef(options);
  latest.current = options;
  useLayoutEffect(() => {
    if (!ref.current) return;
    return holdKeyboard(ref.current, {
      rank: latest.current.rank,
      initial: latest.current.initial,
      onEscape: latest.current.onEscape && (() => latest.current.onEscape?.()),
      fallback: () => latest.current.fallback?.() ?? null,
    });
  }, []);
  return ref;
}
