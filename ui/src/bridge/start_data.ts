// What the shell hands the page with its document: the stored session, so the first
// render is the right screen without asking over the web channel. The shell fills the
// document's `korvelle-start` data block only for the main window's own page; any other
// document (a page in an ordinary browser, the callback the back end sends back) finds
// it empty and asks the native side as before. The block is read once and removed, so
// the tokens stay in the page's memory only.
import { asSession, type SessionRecord } from "./session_store";

export const START_DATA_ID = "korvelle-start";

// `handed` false: nothing came with the document. Otherwise the stored session, or
// null when none is stored.
export type StartData = { handed: false } | { handed: true; session: SessionRecord | null };

interface StartDocument {
  getElementById(id: string): { textContent: string | null; remove(): void } | null;
}

let taken = false;

export function parseStartData(text: string | null | undefined): StartData {
  if (!text?.trim()) return { handed: false };
  try {
    const value: unknown = JSON.parse(text);
    if (!value || typeof value !== "object" || !("session" in value)) return { handed: false };
    return { handed: true, session: asSession((value as { session: unknown }).session) };
  } catch {
    return { handed: false };
  }
}

// The document's start data, once: the first call takes the block out of the document;
// later calls get nothing handed (the session may have changed since the document came).
export function takeStartData(doc: StartDocument | undefined = globalThis.document): StartData {
  if (taken) return { handed: false };
  taken = true;
  const block = doc?.getElementById(START_DATA_ID) ?? null;
  const data = parseStartData(block?.textContent);
  block?.remove();
  return data;
}

// For tests: lets the next call take the block again.
export function resetStartDataForTests() {
  taken = false;
}
