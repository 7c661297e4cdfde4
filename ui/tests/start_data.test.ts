import { beforeEach, describe, expect, it } from "vitest";
import { parseStartData, resetStartDataForTests, START_DATA_ID, takeStartData } from "../src/bridge/start_data";
import { session } from "./fakes";

describe("start data handed with the document", () => {
  beforeEach(resetStartDataForTests);

  it.each([
    { name: "no block (an ordinary browser)", text: undefined, handed: false },
    { name: "an empty block (a document the shell does not hand it to)", text: "", handed: false },
    { name: "not JSON", text: "%KORVELLE_START%", handed: false },
    { name: "JSON without the session key", text: "{}", handed: false },
    { name: "no session stored", text: '{"session":null}', handed: true, session: null },
    { name: "a record without tokens counts as none", text: '{"session":{"email":"a@b"}}', handed: true, session: null },
    { name: "the stored session", text: JSON.stringify({ session: session() }), handed: true, session: "at-1" },
  ])("$name", ({ text, handed, session: token }) => {
    const data = parseStartData(text);
    expect(data.handed).toBe(handed);
    if (data.handed) expect(data.session?.accessToken ?? null).toBe(token);
  });

  it("is taken out of the document once; later takers get nothing", () => {
    const removed: string[] = [];
    const blocks = new Map([[START_DATA_ID, { textContent: JSON.stringify({ session: session() }), remove: () => removed.push(START_DATA_ID) }]]);
    const doc = { getElementById: (id: string) => (removed.includes(id) ? null : (blocks.get(id) ?? null)) };
    const first = takeStartData(doc);
    expect(first.handed && first.session?.refreshToken).toBe("rt-1");
    expect(removed).toEqual([START_DATA_ID]);
    expect(takeStartData(doc)).toEqual({ handed: false });
  });
});
