// Throughput and memory of the chunked Drive transfer against a loopback endpoint,
// compared with one `curl -T` of the same bytes to the same endpoint.
//
// Usage: upload_bench [folder for the test files]   (default: the temporary folder)
//        upload_bench --link MBIT DELAY_MS MIB [folder]
//            the chunked transfer against one `curl -T` of MIB MiB to a loopback
//            endpoint that holds each answer DELAY_MS, the round trip of a slow link;
//            bench/upload runs it in a network namespace whose loopback it shaped to
//            MBIT Mbit/s.
#include <httplib.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "upload/pipeline.h"

namespace fs = std::filesystem;
using korvelle::upload::Pipeline;
using korvelle::upload::UploadJob;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// A Drive-like endpoint that counts the bytes it receives without keeping them.
class DriveEndpoint {
 public:
  // On a free loopback port; each answer is held for `delay` first, as a link's round
  // trip would hold it.
  explicit DriveEndpoint(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    server_.Put("/drive", [this, delay](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& read) {
      std::uint64_t got = 0;
      read([&](const char*, std::size_t n) {
        got += n;
        return true;
      });
      received_ += got;
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      unsigned long long start = 0, end = 0, total = 0;
      const auto range = req.get_header_value("Content-Range");
      const bool ranged = !range.empty() && std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &start, &end, &total) == 3;
      if (ranged && got != end - start + 1) {
        res.status = 400;
        return;
      }
      if (ranged && end + 1 < total) {
        res.status = 308;
        res.set_header("Range", "bytes=0-" + std::to_string(end));
        return;
      }
      res.set_content("{\"id\":\"bench-file\"}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
      std::exit(1);
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~DriveEndpoint() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/drive"; }
  std::uint64_t received() const { return received_; }
  void reset() { received_ = 0; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<std::uint64_t> received_{0};
};

void make_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(kMiB);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (std::uint64_t left = size; left > 0;) {
    const auto n = std::min<std::uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    block[n % block.size()] ^= 0x5a;
    left -= n;
  }
}

struct ChildRun {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;
};

// Runs `body` in a child process; answers its wall time (measured by the child) and
// its peak resident memory.
template <typename Body>
ChildRun in_child(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    double seconds = -1;
    const auto start = std::chrono::steady_clock::now();
    if (body()) seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)!::write(fds[1], &seconds, sizeof seconds);
    ::_exit(seconds < 0 ? 1 : 0);
  }
  ::close(fds[1]);
  double seconds = -1;
  (void)!::read(fds[0], &seconds, sizeof seconds);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ChildRun run;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && seconds > 0;
  run.seconds = seconds;
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
  return run;
}

ChildRun upload_through_pipeline(const fs::path& file, std::uint64_t size, const std::string& url) {
  return in_child([&] {
    auto pipeline = Pipeline::create({"http://127.0.0.1:9", "unused", "unused", ""});
    if (!pipeline) return false;
    UploadJob job;
    job.id = "bench";
    job.local_path = file.string();
    job.mime_type = "video/mp4";
    job.file_size_bytes = size;
    job.upload_url = url;
    auto id = pipeline->upload_to_drive(job);
    if (!id) std::fprintf(stderr, "upload failed: %s\n", id.error().c_str());
    return id.has_value();
  });
}

ChildRun upload_with_curl(const fs::path& file, const std::string& url) {
  return in_child([&] {
    const std::string cmd = "curl -sS -f -o /dev/null -H 'Expect:' -H 'Content-Type: video/mp4' -T '" + file.string() +
                            "' '" + url + "'";
    return std::system(cmd.c_str()) == 0;
  });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Comparison {
  double ours_mibs = 0;
  double curl_mibs = 0;
};

// Three runs of each to `drive`, medians; nothing when a transfer fails.
std::optional<Comparison> compare(const fs::path& file, std::uint64_t size, DriveEndpoint& drive) {
  std::vector<double> ours, theirs;
  for (int i = 0; i < 3; ++i) {
    drive.reset();
    auto a = upload_through_pipeline(file, size, drive.url());
    if (!a.ok || drive.received() != size) {
      std::fprintf(stderr, "chunked upload failed\n");
      return std::nullopt;
    }
    ours.push_back(a.seconds);
    drive.reset();
    auto b = upload_with_curl(file, drive.url());
    if (!b.ok || drive.received() != size) {
      std::fprintf(stderr, "curl -T failed (is the curl program installed?)\n");
      return std::nullopt;
    }
    theirs.push_back(b.seconds);
  }
  const double mib = static_cast<double>(size) / kMiB;
  return Comparison{mib / median(ours), mib / median(theirs)};
}

// The chunked transfer against `curl -T` over a link of `mbit` Mbit/s (shaped by the
// caller) to an endpoint that holds each answer `delay_ms`.
int over_link(int mbit, int delay_ms, std::uint64_t mib, const fs::path& folder) {
  DriveEndpoint drive{std::chrono::milliseconds(delay_ms)};
  const fs::path dir = folder / ("korvelle-upload-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::uint64_t size = mib * kMiB;
  const auto file = dir / "bench-link.mp4";
  make_file(file, size);
  auto result = compare(file, size, drive);
  fs::remove_all(dir);
  if (!result) return 1;
  std::printf("upload_to_drive %" PRIu64 " MiB in 5 MiB chunks over a %d Mbit/s %d ms link: %.2f MiB/s (median of 3)\n",
              mib, mbit, delay_ms, result->ours_mibs);
  std::printf("curl -T %" PRIu64 " MiB in one request over the same link: %.2f MiB/s (median of 3)\n", mib,
              result->curl_mibs);
  std::printf("upload throughput ratio on a %d Mbit/s %d ms link: %.3f\n", mbit, delay_ms,
              result->ours_mibs / result->curl_mibs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "--link") == 0)
    return over_link(std::atoi(argv[2]), std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10),
                     argc == 6 ? fs::path(argv[5]) : fs::temp_directory_path());
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path dir = folder / ("korvelle-upload-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  DriveEndpoint drive;
  int rc = 0;

  // Throughput: 256 MiB, three runs each, medians.
  const std::uint64_t size = 256 * kMiB;
  const auto file = dir / "bench-256.mp4";
  make_file(file, size);
  auto loopback = compare(file, size, drive);
  if (!loopback) rc = 1;
  fs::remove(file);

  // Memory: the same transfer for a small and a large file.
  std::vector<std::pair<std::uint64_t, double>> peaks;
  for (const std::uint64_t mem_size : {64 * kMiB, 1024 * kMiB}) {
    const auto f = dir / ("bench-" + std::to_string(mem_size / kMiB) + ".mp4");
    make_file(f, mem_size);
    drive.reset();
    auto run = upload_through_pipeline(f, mem_size, drive.url());
    fs::remove(f);
    if (!run.ok || drive.received() != mem_size) {
      std::fprintf(stderr, "chunked upload of %" PRIu64 " MiB failed\n", mem_size / kMiB);
      rc = 1;
      continue;
    }
    peaks.emplace_back(mem_size, run.peak_mib);
    std::printf("upload of %" PRIu64 " MiB: %.1f MiB/s, peak resident memory %.1f MiB\n", mem_size / kMiB,
                static_cast<double>(mem_size) / kMiB / run.seconds, run.peak_mib);
  }
  fs::remove_all(dir);
  if (rc != 0 || peaks.size() != 2) return 1;

  std::printf("upload_to_drive 256 MiB in 5 MiB chunks: %.1f MiB/s (median of 3)\n", loopback->ours_mibs);
  std::printf("curl -T 256 MiB in one request: %.1f MiB/s (median of 3)\n", loopback->curl_mibs);
  std::printf("upload throughput ratio: %.2f\n", loopback->ours_mibs / loopback->curl_mibs);
  std::printf("upload peak memory MiB: %.1f\n", peaks.back().second);
  return 0;
}
