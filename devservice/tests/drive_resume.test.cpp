// Drive's resumable upload as a client resuming it sees it: bytes kept in 256 KiB
// units, and the status query that tells where an upload stands.

#include "support.h"

#include "crypto.h"

#include <gtest/gtest.h>

namespace devservice::testing {
namespace {

constexpr std::uint64_t kUnit = 256 * 1024;

// Content-Range names the last byte, not the one after it: range_of(0, 1000, 1000) gives "bytes
// 0-999/1000". The length must be at least 1, because the subtraction is unsigned.
std::string range_of(std::uint64_t first, std::uint64_t length, std::uint64_t total) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" + std::to_string(total);
}

// The answer's Range header has "=" and no total: 262144 kept bytes give "bytes=0-262143". For
// zero the result is empty, which is what header() yields when the answer has no Range.
std::string kept_range(std::uint64_t kept) { return kept ? "bytes=0-" + std::to_string(kept - 1) : ""; }

TEST(DriveResume, ChunksAreKeptInWholeUnits) {
  const std::uint64_t total = 5 * kUnit + 1000;
  // One chunk and what should follow it. The value of kept is compared only after a 308; a 200
  // ends the upload and the stored file is checked instead.
  struct Step {
    std::uint64_t first, length;
    int status;
    std::uint64_t kept;  // after the answer
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Each chunk starts where the kept bytes of the one before end. In the second case 529288 bytes
  // are sent and 524288 kept, so the next chunk starts at 524288 and sends the 5000 dropped bytes
  // again. The closing 1000 bytes are less than a unit but are kept because they reach the total.
  const Case cases[] = {
      {"whole units are kept", {{0, 2 * kUnit, 308, 2 * kUnit}, {2 * kUnit, 3 * kUnit + 1000, 200, total}}},
      {"a chunk ending inside a unit keeps the units before it",
       {{0, 2 * kUnit + 5000, 308, 2 * kUnit}, {2 * kUnit, 3 * kUnit, 308, 5 * kUnit}, {5 * kUnit, 1000, 200, total}}},
      {"less than a unit keeps nothing", {{0, kUnit - 1, 308, 0}, {0, total, 200, total}}},
      {"less than a unit after kept bytes keeps only those",
       {{0, kUnit, 308, kUnit}, {kUnit, 100, 308, kUnit}, {kUnit, total - kUnit, 200, total}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case makes index 0 of the sessions and files below belong to this
    // case.
    DevService svc;
    auto t = svc.login();
    const std::string data = pattern_bytes(total, 21);
    auto up = new_upload(svc, t, total);
    for (const auto& s : c.steps) {
      auto a = svc.put(up.path, data.substr(s.first, s.length), {{"Content-Range", range_of(s.first, s.length, total)}});
      EXPECT_EQ(a.status, s.status) << s.first << "+" << s.length << ": " << a.body;
      if (s.status == 308) {
        EXPECT_EQ(a.header("Range"), kept_range(s.kept)) << s.first << "+" << s.length;
        auto drive = svc.drive();
        EXPECT_EQ(drive["uploadSessions"][0]["received"], s.kept);
      }
    }
    auto drive = svc.drive();
    ASSERT_EQ(drive["files"].size(), 1u);
    // The hash covers the whole file, so a dropped tail that was stored after all, or stored
    // twice, would show here.
    EXPECT_EQ(drive["files"][0]["sha256"], crypto::sha256_hex(data));
  }
}

TEST(DriveResume, StatusQueryTellsWhereTheUploadStands) {
  const std::uint64_t total = 3 * kUnit + 10;
  DevService svc;
  auto t = svc.login();
  const std::string data = pattern_bytes(total, 22);
  auto up = new_upload(svc, t, total);
  // An empty body with "*" in place of the range asks for the state without sending data. Without
  // an argument it asks about up, otherwise about the given address.
  auto query = [&](const std::string& path = "") {
    return svc.put(path.empty() ? up.path : path, "", {{"Content-Range", "bytes */" + std::to_string(total)}});
  };

  auto fresh = query();
  EXPECT_EQ(fresh.status, 308) << fresh.body;
  // With nothing kept the header must be missing altogether; a client could not express zero bytes
  // as a range with an inclusive end.
  EXPECT_FALSE(fresh.headers.count("Range")) << "nothing kept yet";

  // Sends 524295 bytes, of which the last seven do not fill a unit and are dropped, so the rest
  // has to start at 524288.
  ASSERT_EQ(svc.put(up.path, data.substr(0, 2 * kUnit + 7), {{"Content-Range", range_of(0, 2 * kUnit + 7, total)}}).status,
            308);
  auto partial = query();
  EXPECT_EQ(partial.status, 308);
  EXPECT_EQ(partial.header("Range"), kept_range(2 * kUnit));
  EXPECT_EQ(query().header("Range"), kept_range(2 * kUnit)) << "asking changes nothing";

  auto rest = svc.put(up.path, data.substr(2 * kUnit), {{"Content-Range", range_of(2 * kUnit, total - 2 * kUnit, total)}});
  ASSERT_EQ(rest.status, 200) << rest.body;
  // Asked twice to show that reading the result of a finished upload does not use it up.
  for (int i = 0; i < 2; ++i) {
    auto done = query();
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.json()["id"], rest.json()["id"]) << "a complete upload answers its file";
  }

  // A query to an expired session, or to no session, is answered like a chunk.
  auto other = new_upload(svc, t, total);
  ASSERT_EQ(svc.post("/__control/expire-upload-sessions", json::object()).status, 200);
  EXPECT_EQ(query(other.path).status, 410);
  EXPECT_EQ(query("/upload/drive/v3/files?uploadType=resumable&upload_id=nope").status, 404);
  EXPECT_EQ(query().status, 200) << "a finished upload still answers its file";
  EXPECT_EQ(svc.drive()["files"][0]["sha256"], crypto::sha256_hex(data));
}

}  // namespace
}  // namespace devservice::testing
