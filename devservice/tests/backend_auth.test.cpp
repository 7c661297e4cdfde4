// The sign-in back end's Google sign-in: where the browser may be sent back to,
// and the code flow with PKCE from the authorize request to the code exchange.

#include "server.h"
#include "support.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <regex>

namespace devservice::testing {
namespace {

// At 55 characters it lies within PKCE's range of 43 to 128, so it can also stand as its own
// challenge under the "plain" method. It holds letters, digits and hyphens only, which lets a test
// put it into a query without escaping.
const std::string kVerifier = "a-verifier-of-forty-three-or-more-characters-0123456789";

// Percent-encodes all but the unreserved characters of a URL. The loop variable is an unsigned
// char because std::isalnum must not be given a negative value and because c >> 4 has to stay
// within 0 to 15 to index kHex.
std::string escaped(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // The high half of the byte comes first: '/' is 0x2F, so kHex[2] and kHex[15] give "%2F".
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// The unpadded base64url of the verifier's SHA-256: the "s256" challenge.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  // Bytes enter at the low end of bits and leave from the top in groups of six. After the first
  // byte count is 8, so one character is taken from bits >> 2 and two bits wait for the next byte.
  // Older bits stay in the variable, and the mask with 63 keeps them out of the output.
  for (unsigned char byte : digest) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      out.push_back(kAlphabet[(bits >> (count - 6)) & 63]);
      count -= 6;
    }
  }
  // The 32 digest bytes are 256 bits: 42 characters use 252 of them and four are left. Those are
  // shifted left by two to fill the last group, which makes 43 characters with no "=" after them.
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 63]);
  return out;
}

// The return address is escaped here, but extra is appended as it stands, so a caller passes it
// with its leading "&" and with values already fit for a query.
std::string authorize_path(const std::string& redirect_to, const std::string& extra = "") {
  return "/auth/v1/authorize?provider=google&redirect_to=" + escaped(redirect_to) + extra;
}

// Opens the account chooser and picks Ada; answers the consent's redirect.
Answer choose_ada(const DevService& svc, const std::string& authorize) {
  auto page = svc.get(authorize);
  EXPECT_EQ(page.status, 200) << page.body;
  std::smatch m;
  // The raw string needs the "re" delimiter because the pattern itself contains )" and would
  // otherwise end there. The match points into page.body, so page has to live until m[1] is read.
  // The check is an EXPECT because ASSERT cannot be used in a function that returns a value;
  // without a match, m[1] is empty and the post below goes out with an empty request.
  EXPECT_TRUE(std::regex_search(page.body, m, std::regex(R"re(name="request" value="([0-9a-f]+)")re"))) << page.body;
  auto client = svc.client();
  auto res = client.Post("/auth/v1/authorize/consent",
                         "request=" + m[1].str() + "&email=" + escaped(kAdaEmail), "application/x-www-form-urlencoded");
  Answer a;
  // With no HTTP answer, a stays as constructed, and the caller's own check of the status reports
  // the failure.
  if (res) {
    a.status = res->status;
    a.body = res->body;
    a.headers = res->headers;
  }
  return a;
}

// GoogleTest builds a new fixture for each test, so codes and sessions from one test are not seen
// by another. The service is started without options, which means these tests run against the
// default list of return addresses.
class BackendAuth : public ::testing::Test {
 protected:
  // Derives the key from the secret in the running service's own data folder. The "data" subfolder
  // must be the one that service uses, since a key made from a different secret would not belong
  // to it.
  httplib::Headers api_key() const {
    Options o;
    o.dataDir = svc.data_dir() / "data";
    return {{"apikey", anon_key(load_jwt_secret(o))}};
  }
  Answer exchange(const std::string& code, const std::string& verifier) const {
    return svc.post("/auth/v1/token?grant_type=pkce", {{"auth_code", code}, {"code_verifier", verifier}}, api_key());
  }
  DevService svc;
};

TEST_F(BackendAuth, SendsTheBrowserBackOnlyToTheListedAddresses) {
  // A 200 here is the account chooser page, not yet a redirect. The refused entries differ from a
  // listed address in port, path, letter case, query, host or scheme, so a comparison by prefix or
  // one that ignores case would fail this table.
  const std::pair<std::string, int> cases[] = {
      {"korvelle://app/auth/callback", 200},
      {"http://localhost:5173/auth/callback", 200},
      {"http://127.0.0.1:5173/auth/callback", 200},
      // Another loopback port, the same address in other letters or with more to it.
      {"http://127.0.0.1:9999/steal", 400},
      {"http://127.0.0.1:5173/steal", 400},
      {"HTTP://LOCALHOST:5173/auth/callback", 400},
      {"korvelle://app/somewhere/else", 400},
      {"korvelle://app/auth/callback?next=elsewhere", 400},
      {"http://[::1]:5173/auth/callback", 400},
      {"https://evil.example/auth/callback", 400},
      {"javascript:alert(1)", 400},
  };
  for (const auto& [redirect, status] : cases) {
    auto a = svc.get(authorize_path(redirect));
    EXPECT_EQ(a.status, status) << redirect << ": " << a.body;
    if (status == 400) {
      EXPECT_EQ(a.json()["error_code"], "validation_failed") << redirect;
    }
  }
}

TEST_F(BackendAuth, RefusesControlCharactersInTheReturnAddressWithoutMintingASession) {
  // The NUL needs the constructor with a length, because a plain literal would be read as ending
  // there and give an empty tail.
  const std::string tails[] = {"\r\nSet-Cookie: x=1", "\n", std::string("\0", 1), "\t", "\x7f"};
  for (const auto& tail : tails) {
    const std::string redirect = "korvelle://app/auth/callback" + tail;
    // authorize_path escapes the tail, so "\r\n" travels as "%0D%0A" and reaches the service as
    // part of the parameter instead of breaking the request line.
    auto a = svc.get(authorize_path(redirect));
    EXPECT_EQ(a.status, 400) << escaped(redirect);
    // An address that is merely not listed gets a 400 too, so the message is what shows that the
    // control character caused the refusal.
    EXPECT_EQ(a.json()["msg"], "redirect_to holds a control character") << escaped(redirect);
  }
}

TEST(BackendAuthOptions, TheReturnAddressesAreConfigured) {
  // Uses its own service because the fixture's takes no options. The option is given twice, once
  // with a separate value and once with "=", and both addresses must be accepted.
  DevService svc({"--redirect-url", "http://127.0.0.1:4321/auth/callback", "--redirect-url=https://app.example/cb"});
  EXPECT_EQ(svc.get(authorize_path("http://127.0.0.1:4321/auth/callback")).status, 200);
  EXPECT_EQ(svc.get(authorize_path("https://app.example/cb")).status, 200);
  // The list given replaces the default one.
  EXPECT_EQ(svc.get(authorize_path("korvelle://app/auth/callback")).status, 400);
}

TEST_F(BackendAuth, TheCodeFlowExchangesItsCodeOnceAndOnlyWithItsVerifier) {
  // The method is in lower case here and in upper case in the challenge test below; both spellings
  // are accepted.
  const std::string pkce = "&code_challenge=" + s256(kVerifier) + "&code_challenge_method=s256";
  auto chosen = choose_ada(svc, authorize_path("korvelle://app/auth/callback", pkce));
  ASSERT_EQ(chosen.status, 303) << chosen.body;
  const std::string location = chosen.header("Location");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(location, m, std::regex(R"(korvelle://app/auth/callback\?code=([0-9a-f]+))"))) << location;
  // The code is copied out because m is used again for the second round.
  const std::string code = m[1].str();

  // This verifier is 50 characters long, so it is refused for not matching the challenge and not
  // for its length.
  auto wrong = exchange(code, "another-verifier-of-forty-three-or-more-characters");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json()["error_code"], "bad_code_verifier");
  // The code went with that attempt.
  auto again = exchange(code, kVerifier);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json()["error_code"], "flow_state_not_found");

  // The same challenge may be used for a new sign-in; it is the code that is spent, so the chooser
  // has to be gone through again.
  chosen = choose_ada(svc, authorize_path("korvelle://app/auth/callback", pkce));
  // Kept in a named string because m refers into it and is still read by the last exchange of this
  // test.
  const std::string second = chosen.header("Location");
  ASSERT_TRUE(std::regex_match(second, m, std::regex(R"(.*\?code=([0-9a-f]+))"))) << second;
  auto ok = exchange(m[1].str(), kVerifier);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["user"]["email"], kAdaEmail);
  EXPECT_EQ(ok.json()["token_type"], "bearer");
  // The token from this exchange also opens the desktop API, which ties the two sign-in routes to
  // the same accounts.
  EXPECT_EQ(svc.get("/api/desktop/me", desktop(ok.json()["access_token"].get<std::string>())).status, 200);
  EXPECT_EQ(exchange(m[1].str(), kVerifier).status, 404) << "a code is exchanged once";
}

TEST_F(BackendAuth, TheCodeFlowTakesOnlyWellFormedChallenges) {
  const std::string redirect = "korvelle://app/auth/callback";
  // A challenge and its method must come together: either one alone is refused. "S256" and "plain"
  // pass, "md5" is not a known method, and "short" has five characters where PKCE asks for at
  // least 43.
  const std::pair<std::string, int> cases[] = {
      {"&code_challenge=" + s256(kVerifier) + "&code_challenge_method=S256", 200},
      {"&code_challenge=" + kVerifier + "&code_challenge_method=plain", 200},
      {"&code_challenge=" + s256(kVerifier), 400},
      {"&code_challenge_method=s256", 400},
      {"&code_challenge=" + s256(kVerifier) + "&code_challenge_method=md5", 400},
      {"&code_challenge=short&code_challenge_method=plain", 400},
  };
  for (const auto& [extra, status] : cases) EXPECT_EQ(svc.get(authorize_path(redirect, extra)).status, status) << extra;
  EXPECT_EQ(exchange("", kVerifier).status, 400);
  // "0123" was never issued, yet the answer is 400 and not the 404 of an unknown code, so an empty
  // verifier is noticed before the code is looked up.
  EXPECT_EQ(exchange("0123", "").status, 400);
}

}  // namespace
}  // namespace devservice::testing
