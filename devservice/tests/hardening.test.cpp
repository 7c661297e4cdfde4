// Only local tools drive the stand-in; its files are the owner's; upload sizes are capped.

#include "support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace devservice::testing {
namespace {

namespace fs = std::filesystem;

TEST(Hardening, ControlAndInspectionAnswerOnlyLoopbackHostsAndJsonCalls) {
  DevService svc;
  std::string port = std::to_string(svc.port());
  struct Case {
    const char* what;
    std::string method, path, host, type;
    int status;
  };
  // The lookalike begins with "localhost", so a check of the beginning of the name would wrongly
  // let it in. Text and form posts are refused because a browser sends them to another origin
  // without asking first, while a JSON post needs a preflight. A charset after the JSON type is
  // allowed.
  const Case cases[] = {
      {"rebound name", "GET", "/__inspect/requests", "evil.example:" + port, "", 403},
      {"rebound name, lookalike", "GET", "/__inspect/requests", "localhost.evil.example:" + port, "", 403},
      {"text post", "POST", "/__control/shutdown", "127.0.0.1:" + port, "text/plain", 415},
      {"form post", "POST", "/__control/faults", "127.0.0.1:" + port, "application/x-www-form-urlencoded", 415},
      {"localhost", "GET", "/__inspect/requests", "localhost:" + port, "", 200},
      {"ipv6 loopback", "GET", "/__control/faults", "[::1]:" + port, "", 200},
      {"json post", "POST", "/__control/update", "127.0.0.1:" + port, "application/json; charset=utf-8", 200},
  };
  for (const auto& c : cases) {
    httplib::Client cli("127.0.0.1", svc.port());
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    // httplib fills in its own Host only when the request has none, so this value is the one sent.
    if (!c.host.empty()) req.set_header("Host", c.host);
    if (c.method == "POST") {
      req.body = "{}";
      req.set_header("Content-Type", c.type);
    }
    auto res = cli.send(req);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    // Checked on accepted calls as well: even a 200 must not let a page of another origin read the
    // answer.
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << c.what;
  }
  // Still running after the refused shutdown.
  EXPECT_EQ(svc.get("/api/desktop/update?platform=mac").status, 200);
}

TEST(Hardening, OnlyPageFacingEndpointsGrantCrossOriginCalls) {
  DevService svc;
  httplib::Client cli("127.0.0.1", svc.port());
  // This is what a browser sends before a cross-origin JSON post. Without an allow header in the
  // answer it does not send the post itself.
  httplib::Headers preflight = {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}};
  auto control = cli.Options("/__control/shutdown", preflight);
  ASSERT_TRUE(control);
  EXPECT_FALSE(control->has_header("Access-Control-Allow-Origin"));
  auto page = cli.Options("/api/desktop/auth/login", preflight);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(svc.get("/api/desktop/update?platform=mac").header("Access-Control-Allow-Origin"), "*");
  // The call carries no token and is refused, but a page can read the error only if the header is
  // there too.
  EXPECT_EQ(svc.get("/api/desktop/me").header("Access-Control-Allow-Origin"), "*") << "errors too";
}

TEST(Hardening, StateAndDriveFilesAreTheOwnersAlone) {
  DevService svc;
  auto t = svc.login();
  auto up = new_upload(svc, t, 4);
  // Four bytes sent without a range complete the upload, which leaves a stored file for the loop
  // below to find.
  ASSERT_EQ(svc.put(up.path, "abcd").status, 200);
  auto mode = [](const fs::path& p) {
    // Starts zeroed, so after a failed stat the mode is 0 and the caller's comparison fails as
    // well.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type and keeps the nine permission bits, which are compared with octal
    // values: 0700 for folders, 0600 for files.
    return st.st_mode & 0777;
  };
  auto data = svc.data_dir() / "data";
  for (const auto& folder : {data, data / "drive", data / "drive" / "uploads", data / "drive" / "files"}) {
    EXPECT_EQ(mode(folder), 0700u) << folder;
  }
  EXPECT_EQ(mode(data / "state.json"), 0600u);
  EXPECT_EQ(mode(data / "jwt-secret"), 0600u);
  // Counted because a loop over empty folders would check nothing and still pass.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(data / "drive")) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(mode(e.path()), 0600u) << e.path();
    ++files;
  }
  EXPECT_GE(files, 1u);
}

TEST(Hardening, DeclaredUploadSizesAreCapped) {
  DevService svc({"--max-upload-bytes", "1000"});
  auto t = svc.login();
  auto start = svc.post("/api/desktop/recordings/session-start", {{"shiftId", nullptr}, {"startedAt", "2025-06-02T10:00:00"}},
                        desktop(t.access));
  ASSERT_EQ(start.status, 200) << start.body;
  std::string id = start.json()["recording"]["id"];
  json file = {{"fileName", "a.mp4"}, {"mimeType", "video/mp4"}};
  // The limit itself is allowed: 1001 is one byte too many and gets a 413, while 1000 passes. Both
  // go to the same recording, so the refusal must not have used it up.
  file["fileSize"] = 1001;
  auto over = svc.post("/api/desktop/recordings/" + id + "/upload-session", file, desktop(t.access));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.json()["error"], "Declared upload size 1001 is larger than the limit of 1000 bytes");
  file["fileSize"] = 1000;
  EXPECT_EQ(svc.post("/api/desktop/recordings/" + id + "/upload-session", file, desktop(t.access)).status, 200);
}

}  // namespace
}  // namespace devservice::testing
