// Sign-in, bearer tokens that expire, and rotating refresh tokens.

#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace devservice::testing {
namespace {

TEST(Auth, LoginAnswersTheSessionRecordFields) {
  DevService svc;
  auto a = svc.post("/api/desktop/auth/login", {{"email", kAdaEmail}, {"password", kAdaPassword}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = a.json();
  EXPECT_TRUE(j["accessToken"].is_string());
  EXPECT_TRUE(j["refreshToken"].is_string());
  EXPECT_NE(j["accessToken"], j["refreshToken"]);
  EXPECT_TRUE(j["expiresAt"].is_number_integer());
  // Compares whole objects, so an additional field in the answer fails the test as well as a
  // missing one.
  EXPECT_EQ(j["user"], (json{{"id", "usr_ada"}, {"email", kAdaEmail}}));
  EXPECT_EQ(j["profile"], (json{{"id", "prof_ada"}, {"email", kAdaEmail}, {"firstName", "Ada"}, {"lastName", "Quill"}}));
}

// Covers a wrong password, another account's password, an unknown address and an empty password.
// All must get the same status and text, so the answer doesn't reveal whether an address has an
// account.
TEST(Auth, WrongCredentialsAreRefused) {
  DevService svc;
  struct Case {
    const char* email;
    const char* password;
  };
  const Case cases[] = {
      {kAdaEmail, "not-the-password"},
      {kAdaEmail, kBenPassword},
      {"nobody@korvelle.test", kAdaPassword},
      {kAdaEmail, ""},
  };
  for (const auto& c : cases) {
    auto a = svc.post("/api/desktop/auth/login", {{"email", c.email}, {"password", c.password}});
    EXPECT_EQ(a.status, 401) << c.email << " / " << c.password;
    EXPECT_EQ(a.json()["error"], "Invalid email or password.");
  }
}

// Each case pins the exact message, which separates a missing header, a wrong scheme or empty
// token, and a token that fails the check. A refresh token is opaque rather than a JWT, so it
// counts as an invalid access token.
TEST(Auth, BadBearerTokensGet401) {
  DevService svc;
  auto t = svc.login();
  struct Case {
    std::optional<std::string> authorization;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, "Missing bearer token."},
      {"Basic " + t.access, "Authorization must be a bearer token."},
      {"Bearer ", "Authorization must be a bearer token."},
      {"Bearer " + t.refresh, "Invalid access token."},
      {"Bearer not-a-token", "Invalid access token."},
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    // The nullopt case must send no Authorization header at all; an empty one would be a different
    // case.
    if (c.authorization) h.emplace("Authorization", *c.authorization);
    auto a = svc.get("/api/desktop/me", h);
    EXPECT_EQ(a.status, 401) << c.error;
    EXPECT_EQ(a.json()["error"], c.error);
  }
}

TEST(Auth, AccessTokensExpireAfterTheirLifetimeAndRefreshGivesNewOnes) {
  // A lifetime of zero seconds: every token is expired when it is first used.
  DevService svc({"--token-lifetime", "0"});
  auto t = svc.login();
  auto me = svc.get("/api/desktop/me", desktop(t.access));
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(me.json()["error"], "Access token expired.");
  // The test never creates rec_x, so a 401 shows that the token is judged before the recording is
  // looked up.
  auto verify = svc.get("/api/desktop/recordings/rec_x/verify-upload", desktop(t.access));
  EXPECT_EQ(verify.status, 401) << "the native endpoints check the token before anything else";

  // An expired access token doesn't matter here: rotate_refresh looks only at the refresh token
  // and its account.
  auto r = svc.post("/api/desktop/auth/refresh", {{"refreshToken", t.refresh}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Both tokens may be issued within the same second; the random jti claim is what makes them
  // differ.
  EXPECT_NE(r.json()["accessToken"], t.access);
  EXPECT_NE(r.json()["refreshToken"], t.refresh);
  EXPECT_TRUE(r.json()["expiresAt"].is_number_integer());
}

TEST(Auth, RefreshTokensRotate) {
  // Without a grace period, a token counts as used as soon as the clock has moved past its first
  // exchange.
  DevService svc({"--refresh-reuse", "0"});
  auto t = svc.login();
  auto first = svc.post("/api/desktop/auth/refresh", {{"refreshToken", t.refresh}});
  ASSERT_EQ(first.status, 200);
  std::string next_access = first.json()["accessToken"];
  std::string next_refresh = first.json()["refreshToken"];
  EXPECT_EQ(svc.get("/api/desktop/me", desktop(next_access)).status, 200);
  // Rotation adds a new pair and removes no access token, so the one from the login still works.
  EXPECT_EQ(svc.get("/api/desktop/me", desktop(t.access)).status, 200) << "older access tokens live out their lifetime";

  auto reused = svc.post("/api/desktop/auth/refresh", {{"refreshToken", t.refresh}});
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.json()["error"], "Refresh token was already used.");
  // The refused reuse must not harm the successor, which has not been exchanged yet and so still
  // works.
  EXPECT_EQ(svc.post("/api/desktop/auth/refresh", {{"refreshToken", next_refresh}}).status, 200);
  EXPECT_EQ(svc.post("/api/desktop/auth/refresh", {{"refreshToken", "unknown"}}).status, 401);
}

TEST(Auth, AnExchangedRefreshTokenStaysUsableForTheReuseGrace) {
  // The page and the native side may both refresh with the same token.
  DevService svc({"--refresh-reuse", "600"});
  auto t = svc.login();
  auto page = svc.post("/api/desktop/auth/refresh", {{"refreshToken", t.refresh}});
  auto native = svc.post("/api/desktop/auth/refresh", {{"refreshToken", t.refresh}});
  ASSERT_EQ(page.status, 200);
  ASSERT_EQ(native.status, 200);
  // Each exchange issues its own pair instead of repeating the first answer, and both pairs belong
  // to the same session.
  EXPECT_NE(page.json()["accessToken"], native.json()["accessToken"]);
  EXPECT_EQ(svc.get("/api/desktop/me", desktop(native.json()["accessToken"])).status, 200);
}

TEST(Auth, TheSigningSecretIsOwnerOnlyAndNoTokenIsStoredAsGiven) {
  DevService svc;
  auto t = svc.login();
  auto secret = svc.data_dir() / "data" / "jwt-secret";
  ASSERT_TRUE(std::filesystem::exists(secret));
  auto perms = std::filesystem::status(secret).permissions();
  // Masking with perms::all leaves out special bits such as set-user-ID, so exactly mode 0600 is
  // compared.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(svc.data_dir() / "data" / "state.json");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state is keyed by the tokens' SHA-256 in hex, so the text handed to the client must not
  // occur anywhere in the file.
  EXPECT_EQ(state.find(t.access), std::string::npos);
  EXPECT_EQ(state.find(t.refresh), std::string::npos);
}

}  // namespace
}  // namespace devservice::testing
