// The transfer of a recording to a Drive resumable-upload address: in chunks with byte
// ranges for queued jobs, resuming where Drive stopped keeping bytes, or in one request
// for the page's command.
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "http_client.h"
#include "pipeline.h"

namespace korvelle::upload {

using nlohmann::json;

namespace {

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), errno_(errno) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  int open_errno() const { return errno_; }
  int fd() const { return fd_; }

  // Fails with the reader's text when the file holds fewer than `end` bytes.
  Result<void> check_holds(std::uint64_t end) const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return fail(os_error_text(errno));
    if (static_cast<std::uint64_t>(st.st_size) < end)
      return fail("Unexpected end of file: the recording is shorter than its recorded size");
    return {};
  }

  // Fills `length` bytes of `buf` from `offset`; an error text when the file is shorter.
  Result<void> read_exact(char* buf, std::size_t length, std::uint64_t offset) const {
    std::size_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(fd_, buf + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      if (n == 0) return fail("Unexpected end of file: the recording is shorter than its recorded size");
      got += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
  int errno_;
};

// The bytes Drive keeps of an upload, from a 308 answer's "Range: bytes=0-{last}".
// No header means nothing is kept yet. More than `most` bytes cannot be kept.
Result<std::uint64_t> persisted_bytes(const std::optional<std::string>& range, std::uint64_t most) {
  if (!range) return std::uint64_t{0};
  constexpr std::string_view prefix = "bytes=0-";
  const std::string_view value = *range;
  std::uint64_t last = 0;
  const char* digits = value.data() + std::min(prefix.size(), value.size());
  const auto [end, ec] = std::from_chars(digits, value.data() + value.size(), last);
  if (!value.starts_with(prefix) || ec != std::errc() || end != value.data() + value.size() || last >= most)
    return fail("Drive answered with an invalid Range: " + first_chars(lossy_utf8(value), 100));
  return last + 1;
}

// What one Drive answer (to a chunk or to a status query) says about the upload:
// the file id once it is complete, else how many bytes Drive keeps.
struct DriveStanding {
  std::optional<std::string> file_id;
  std::uint64_t persisted = 0;
};

Result<DriveStanding> read_drive_answer(const HttpClient::Outcome& out, std::uint64_t most) {
  if (!out.read_error.empty()) return fail(out.read_error);
  if (out.code != CURLE_OK) return fail("Drive upload network error: " + out.error);
  if (is_success(out.status)) {
    json value;
    try {
      value = json::parse(out.body);
    } catch (const std::exception& e) {
      return fail(decode_error(e));
    }
    const json* id = find_path(value, {"id"});
    if (!id || !id->is_string()) return fail("Drive upload finished without file id");
    return DriveStanding{id->get<std::string>(), 0};
  }
  if (out.status == 308) {
    auto persisted = persisted_bytes(out.range, most);
    if (!persisted) return fail(persisted.error());
    return DriveStanding{std::nullopt, *persisted};
  }
  if (out.status == 403 || out.status == 404 || out.status == 410) return fail("UPLOAD_URL_EXPIRED");
  return fail("Drive upload failed (" + status_text(out.status) + "): " + lossy_utf8(out.body));
}

void set_transferred(UploadJob& job, std::uint64_t bytes) {
  job.bytes_uploaded = bytes;
  const double pct = std::round(static_cast<double>(bytes) / static_cast<double>(job.file_size_bytes) * 100.0);
  job.percent = static_cast<std::uint8_t>(std::min(99.0, pct));
}

}  // namespace

Result<std::optional<std::string>> Pipeline::drive_upload_status(UploadJob& job) {
  if (!job.upload_url) return fail("Missing upload URL");
  const std::uint64_t total = job.file_size_bytes;
  if (total == 0) return fail("Upload did not complete");
  // An empty PUT naming only the total size: Drive answers where the upload stands.
  static const char kEmpty[] = "";
  HttpClient::Request req{"PUT", *job.upload_url,
                          {"Content-Type:", "Content-Range: bytes */" + std::to_string(total)}, kEmpty, 0};
  auto answer = read_drive_answer(http_->perform(req), total);
  if (!answer) return fail(answer.error());
  if (answer->file_id) {
    job.bytes_uploaded = total;
    job.percent = 100;
    return answer->file_id;
  }
  if (answer->persisted >= total) return fail("Upload did not complete");
  set_transferred(job, answer->persisted);
  return std::optional<std::string>();
}

Result<std::string> Pipeline::upload_to_drive(UploadJob& job) {
  if (!job.upload_url) return fail("Missing upload URL");
  const std::uint64_t total = job.file_size_bytes;
  if (total >= 1 && job.bytes_uploaded >= total) {
    if (job.drive_file_id) return *job.drive_file_id;
    return fail("Upload complete but no drive file id");
  }
  ReadOnlyFile file(job.local_path);
  if (!file.ok()) return fail(os_error_text(file.open_errno()));
  if (job.bytes_uploaded >= total) return fail("Upload did not complete");

  int stalled = 0;
  for (;;) {
    const std::uint64_t start = job.bytes_uploaded;
    const std::uint64_t length = std::min(total - start, kChunkSize);
    const std::uint64_t end = start + length - 1;
    if (auto r = file.check_holds(end + 1); !r) return fail(r.error());

    // The chunk is streamed from the file as it is sent, so memory stays at the
    // transfer buffer whatever the chunk and file size. Only Drive's own headers: no
    // bearer token, no X-Client headers.
    HttpClient::Request req;
    req.method = "PUT";
    req.url = *job.upload_url;
    req.headers = {"Content-Type: " + job.mime_type, "Content-Length: " + std::to_string(length),
                   "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                       std::to_string(total)};
    req.body_fd = file.fd();
    req.body_offset = start;
    req.body_size = static_cast<std::size_t>(length);
    auto answer = read_drive_answer(http_->perform(req), end + 1);
    if (!answer) return fail(answer.error());
    if (answer->file_id) {
      job.bytes_uploaded = total;
      job.percent = 100;
      return *answer->file_id;
    }
    // 308: the next chunk starts where Drive's kept bytes end, which may be short of
    // what was sent (or even nothing).
    set_transferred(job, answer->persisted);
    if (job.bytes_uploaded >= total) return fail("Upload did not complete");
    stalled = answer->persisted > start ? 0 : stalled + 1;
    if (stalled >= kMaxStalledChunks)
      return fail("Drive kept none of the last " + std::to_string(kMaxStalledChunks) + " chunks sent");
  }
}

// The one-request upload of a temporary recording (the page's command).

namespace {

bool is_inside(const std::filesystem::path& dir, const std::filesystem::path& path) {
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (p == path.end() || *d != *p) return false;
  }
  return p != path.end();
}

bool is_recording_name(const std::string& name) {
  return is_valid_utf8(name) && name.size() >= 13 && name.starts_with("korvelle-") && name.ends_with(".mp4");
}

}  // namespace

Result<DriveUploadResult> upload_file_to_drive(const std::filesystem::path& path, const std::string& upload_url,
                                               const std::string& mime_type) {
  namespace fs = std::filesystem;
  // The path comes from the page: resolve "..", "." and symbolic links before checking
  // that it stays inside the temporary folder.
  std::error_code ec;
  const fs::path temp = fs::canonical(fs::temp_directory_path(ec), ec);
  if (ec || !path.is_absolute()) return fail("Invalid recording path.");
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec || !is_inside(temp, resolved) || !is_recording_name(path.filename().string()) ||
      !is_recording_name(resolved.filename().string()))
    return fail("Invalid recording path.");

  ReadOnlyFile file(resolved.string());
  if (!file.ok()) return fail("Unable to open recording: " + os_error_text(file.open_errno()));
  struct stat st{};
  std::string bytes;
  if (::stat(resolved.c_str(), &st) != 0) return fail("Unable to read recording: " + os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail("Unable to read recording: " + os_error_text(EISDIR));
  bytes.resize(static_cast<std::size_t>(st.st_size));
  if (!bytes.empty()) {
    if (auto r = file.read_exact(bytes.data(), bytes.size(), 0); !r) return fail("Unable to read recording: " + r.error());
  }
  if (bytes.empty()) return fail("Recording file is empty.");

  auto http = HttpClient::create();
  if (!http) return fail("Unable to create HTTP client: " + http.error());
  HttpClient::Request req{"PUT",
                              upload_url,
                              {"Content-Type: " + mime_type, "Content-Length: " + std::to_string(bytes.size())},
                              bytes.data(),
                              bytes.size()};
  auto out = (*http)->perform(req);
  if (out.code != CURLE_OK) {
    if (out.status != 0) return fail("Drive upload response error: " + out.error);
    return fail("Drive upload network error: " + out.error);
  }
  if (!is_success(out.status))
    return fail("Drive upload failed (" + status_text(out.status) + "): " + first_chars(out.body, 300));
  auto value = json::parse(out.body, nullptr, false);
  if (value.is_discarded()) return fail("Drive upload returned an invalid response.");
  const json* id = find_path(value, {"id"});
  if (!id || !id->is_string()) return fail("Drive upload finished without a file id.");
  return DriveUploadResult{id->get<std::string>()};
}

}  // namespace korvelle::upload
