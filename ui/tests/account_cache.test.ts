import { beforeEach, describe, expect, it } from "vitest";
import { ACCOUNT_VIEW_MAX_AGE_MS, cacheAccountView, cachedAccountView } from "../src/account/account_cache";
import { KEYS, clearAccountTraces } from "../src/bridge/storage";
import { toDesktopMe } from "../src/service/client";
import { meAnswer, resetEdges, session } from "./fakes";

const NOW = Date.parse("2026-06-03T10:00:00Z");
const dana = session();
const view = toDesktopMe(meAnswer({ profile: { id: "prof_dana", firstName: "Dana" } }));

beforeEach(resetEdges);

describe("the cached account view", () => {
  it.each([
    { name: "the same account", reader: dana, at: NOW, shown: true },
    { name: "the same account after new tokens", reader: session({ accessToken: "at-9", refreshToken: "rt-9" }), at: NOW, shown: true },
    { name: "another account", reader: session({ userId: "usr_sam", email: "sam@korvelle.test", profileId: "prof_sam" }), at: NOW, shown: false },
    // The same e-mail under another service user is another account.
    { name: "another user id, same e-mail", reader: session({ userId: "usr_other" }), at: NOW, shown: false },
    { name: "the account with another profile", reader: session({ profileId: "prof_other" }), at: NOW, shown: false },
    { name: "a session that names no profile yet", reader: session({ profileId: null }), at: NOW, shown: true },
    { name: "just young enough", reader: dana, at: NOW + ACCOUNT_VIEW_MAX_AGE_MS, shown: true },
    { name: "too old", reader: dana, at: NOW + ACCOUNT_VIEW_MAX_AGE_MS + 1, shown: false },
    { name: "written ahead of the clock", reader: dana, at: NOW - 60 * 60 * 1000, shown: false },
  ])("$name: shown $shown", ({ reader, at, shown }) => {
    cacheAccountView(dana, view, NOW);
    expect(cachedAccountView(reader, at)).toEqual(shown ? view : null);
  });

  // A session without a user id is filed under its e-mail, and only matches that.
  it("files a session without a user id under its e-mail", () => {
    const byMail = session({ userId: "" });
    cacheAccountView(byMail, view, NOW);
    expect(cachedAccountView(byMail, NOW)).toEqual(view);
    expect(cachedAccountView(dana, NOW)).toBeNull();
    expect(cachedAccountView(session({ userId: "", email: "sam@korvelle.test" }), NOW)).toBeNull();
  });

  it.each([
    ["not JSON", "]"],
    ["null", "null"],
    ["an entry of the earlier shape, not filed under an account", JSON.stringify({ profileId: "prof_dana", me: view, cachedAt: NOW })],
    ["a view without its schedule", JSON.stringify({ account: "usr_dana", profileId: "prof_dana", cachedAt: NOW, me: { ...view, schedule: null } })],
    ["a view that is a list", JSON.stringify({ account: "usr_dana", profileId: "prof_dana", cachedAt: NOW, me: [view] })],
    ["no time", JSON.stringify({ account: "usr_dana", profileId: "prof_dana", me: view })],
  ])("ignores an unreadable entry: %s", (_name, text) => {
    localStorage.setItem(KEYS.me, text);
    expect(cachedAccountView(dana, NOW)).toBeNull();
  });

  it("keeps the view's own fields only: nothing of the session, no token", () => {
    cacheAccountView(dana, { ...view, accessToken: "at-leak", refreshToken: "rt-leak" } as never, NOW);
    const text = localStorage.getItem(KEYS.me)!;
    for (const secret of ["at-leak", "rt-leak", dana.accessToken, dana.refreshToken]) expect(text).not.toContain(secret);
    expect(cachedAccountView(dana, NOW)).toEqual(view);
  });

  it("goes with the account's other traces at sign-out", () => {
    cacheAccountView(dana, view, NOW);
    clearAccountTraces();
    expect(cachedAccountView(dana, NOW)).toBeNull();
  });
});
