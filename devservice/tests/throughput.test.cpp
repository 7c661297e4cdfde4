// Upload throughput through the Drive stand-in. Prints figures; asserts
// only that the bytes arrived intact.

#include "support.h"

#include "crypto.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace devservice::testing {
namespace {

TEST(Throughput, ChunkedUploadOf64MiB) {
  constexpr std::size_t kSize = 64u << 20;
  constexpr std::size_t kChunk = 5242880;
  DevService svc;
  auto t = svc.login();
  const std::string path = new_upload(svc, t, kSize).path;
  const std::string data = pattern_bytes(kSize, 9);
  auto cli = svc.client();
  // The clock starts once the upload session and the pattern exist, so their cost stays out of the
  // figures.
  auto began = std::chrono::steady_clock::now();
  int last_status = 0;
  for (std::size_t start = 0; start < kSize; start += kChunk) {
    // Twelve full chunks cover 62914560 bytes and the thirteenth carries the remaining 4194304.
    // The range end is inclusive, so the first chunk is sent as "bytes 0-5242879/67108864".
    std::size_t len = std::min(kChunk, kSize - start);
    std::string range = "bytes " + std::to_string(start) + "-" + std::to_string(start + len - 1) + "/" +
                        std::to_string(kSize);
    auto res = cli.Put(path, {{"Content-Range", range}}, data.data() + start, len, "video/mp4");
    ASSERT_TRUE(res) << range;
    last_status = res->status;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(last_status, 200);
  // The data folder is new, so this upload is the first file listed; hashing happens after the
  // time was taken.
  EXPECT_EQ(svc.drive()["files"][0]["sha256"], crypto::sha256_hex(data));
  std::printf("[ figures  ] 64 MiB in 5 MiB chunks: %.2f s, %.1f MiB/s\n", seconds, 64 / seconds);
}

}  // namespace
}  // namespace devservice::testing
