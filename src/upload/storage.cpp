/*
 * Turns a finished recording into a job folder on disk, and reads, rewrites, lists and deletes
 * such folders. `move_into_pending` checks the source, moves or copies it in and writes the job
 * file last through `save_job`, so `list_jobs` first sees a job when its media is in place.
 * Saving, loading and cleaning up check the id before a path is built from it, because
 * `job_file_path` does not. Nothing is cached: a caller that loads, changes and saves a job
 * overwrites whatever was written in between.
 */
#include "storage.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../fs_util.h"
#include "text_util.h"
#include "uuid.h"

namespace korvelle::upload {

namespace fs = std::filesystem;

namespace {

// Job folders and their files hold recordings: owner-only.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Bridges the helpers that answer an optional error to `Result`: a filled value becomes the
// failure, an empty one means success.
Result<void> from_maybe(MaybeError err) {
  if (err) return fail(std::move(*err));
  return {};
}

fs::path pending_dir(const fs::path& root) { return root / kPendingDir; }

Result<std::string> read_text(const fs::path& path) {
  // `O_CLOEXEC` keeps the descriptor from leaking into a program started while the file is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any byte was read; the same read is simply repeated.
      if (errno == EINTR) continue;
      // Kept before `close`, which may overwrite `errno`.
      int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, not per block: a character may straddle two 16384-byte reads and
  // would look broken in each half.
  if (!is_valid_utf8(out)) return fail("stream did not contain valid UTF-8");
  return out;
}

// True when cutting at byte `i` splits no character. UTF-8 continuation bytes have the form
// 10xxxxxx, so masking with 0xC0 leaves 0x80 for them alone. The end of the text is a boundary;
// anything past it is not.
bool is_char_boundary(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i == s.size();
  return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// Cuts by position, without parsing or time zone conversion: in a text laid out as
// YYYY-MM-DDTHH:MM, bytes 11 to 15 are HH:MM. Text under 16 bytes, or with a character across
// either cut, gives the placeholder.
std::string hour_minute(std::string_view text) {
  if (text.size() >= 16 && is_char_boundary(text, 11) && is_char_boundary(text, 16))
    return std::string(text.substr(11, 5));
  return "--:--";
}

}  // namespace

Result<void> ensure_pending_root(const fs::path& root) { return from_maybe(create_dir_all(pending_dir(root), kFolderMode)); }

fs::path job_file_path(const fs::path& root, const std::string& job_id) { return pending_dir(root) / job_id / kJobFile; }

Result<void> check_job_id(const std::string& job_id) {
  // An empty id or "." would name `pending` itself and ".." the root, which `cleanup_job` would
  // then delete with everything in it. A slash could reach another folder, and a NUL would end the
  // path early in system calls.
  if (job_id.empty() || job_id == "." || job_id == ".." || job_id.find('/') != std::string::npos ||
      job_id.find('\0') != std::string::npos)
    return fail("Invalid upload job id.");
  return {};
}

std::string build_label(std::string_view started_at, std::string_view ended_at, std::uint64_t duration_seconds) {
  // The first ten bytes serve as the date; when they cannot be cut cleanly, the word "Recording"
  // takes their place. The duration stays in seconds, so 90 gives "90s".
  std::string date = started_at.size() >= 10 && is_char_boundary(started_at, 10) ? std::string(started_at.substr(0, 10))
                                                                                 : std::string("Recording");
  return date + " \u00B7 " + hour_minute(started_at) + "\u2013" + hour_minute(ended_at) + " \u00B7 " +
         std::to_string(duration_seconds) + "s";
}

Result<UploadJob> move_into_pending(const fs::path& root, const fs::path& source, std::uint64_t duration_seconds,
                                    const std::string& started_at, const std::string& ended_at,
                                    const std::optional<std::string>& shift_id,
                                    const std::optional<std::string>& recording_id,
                                    std::optional<std::uint32_t> segment_index, JobStatus status,
                                    const std::optional<std::string>& job_id,
                                    const std::optional<std::string>& owner) {
  if (auto r = ensure_pending_root(root); !r) return fail(r.error());
  // Only a file of this user's own goes into the queue: a link would hand over what it
  // names (someone's document), a second name a file someone else can still change.
  struct stat st {};
  // `lstat` looks at the name itself rather than at what a link points to. A missing source is
  // reported here with the system's reason, before the broader refusal below.
  if (::lstat(source.c_str(), &st) != 0) return fail("Unable to move recording into pending queue: " + os_error_text(errno));
  if (!is_own_single_file(source))
    return fail("Unable to move recording into pending queue: " + lossy_utf8(source.native()) +
                " is not a file of this user's own (a link, a file with other names or another user's).");
  // A given id and a generated one pass through the same check before either becomes a folder
  // name.
  auto id = job_id ? Result<std::string>(*job_id) : new_uuid_v4();
  if (!id) return fail(id.error());
  if (auto ok = check_job_id(*id); !ok) return fail(ok.error());
  const fs::path folder = pending_dir(root) / *id;
  const fs::path dest = folder / kMediaFile;
  if (auto err = create_dir_all(folder, kFolderMode)) return fail(*err);

  // Within one file system a rename moves the recording in a single step, without copying its
  // bytes.
  if (::rename(source.c_str(), dest.c_str()) != 0) {
    // Different volumes (or any other refusal): copy, then remove the source.
    if (auto err = copy_own_file(source, dest, kFileMode)) {
      // The source is untouched; drop the partial copy and the empty folder.
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      return fail("Unable to move recording into pending queue: " + *err);
    }
    // The copy is complete by now, so a source that cannot be removed does not fail the job; it
    // just stays where it was.
    std::error_code ignored;
    fs::remove(source, ignored);
  }

  std::error_code ec;
  const auto size = fs::file_size(dest, ec);

  UploadJob job;
  job.id = *id;
  job.label = build_label(started_at, ended_at, duration_seconds);
  // The job file is read back as UTF-8 text, so path bytes that are not valid UTF-8 are replaced
  // before they are stored.
  job.local_path = lossy_utf8(dest.native());
  job.mime_type = "video/mp4";
  // A size that cannot be read is recorded as 0 and does not stop the job.
  job.file_size_bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  job.duration_seconds = duration_seconds;
  job.started_at = started_at;
  job.ended_at = ended_at;
  job.shift_id = shift_id;
  job.recording_id = recording_id;
  job.segment_index = segment_index;
  // An empty owner is stored as no owner. `worker_pass` can then still assign the job to an
  // account, whereas an empty id kept here would count as an owner already set.
  if (owner && !owner->empty()) job.owner_user_id = owner;
  job.status = status;
  job.created_at = chrono_now();
  if (auto saved = save_job(root, job); !saved) return fail(saved.error());
  return job;
}

Result<void> save_job(const fs::path& root, const UploadJob& job) {
  if (auto ok = check_job_id(job.id); !ok) return ok;
  const auto path = job_file_path(root, job.id);
  // Makes the folder when it is missing, so a save does not depend on `move_into_pending` having
  // run first.
  if (auto err = create_dir_all(path.parent_path(), kFolderMode)) return fail(*err);
  return from_maybe(write_file_atomic(path, job.to_pretty(), kFileMode));
}

Result<UploadJob> load_job(const fs::path& root, const std::string& job_id) {
  // Bad id, unreadable file and unparsable text all come back as an error; `list_jobs` treats them
  // alike and skips the folder.
  if (auto ok = check_job_id(job_id); !ok) return fail(ok.error());
  auto text = read_text(job_file_path(root, job_id));
  if (!text) return fail(text.error());
  return UploadJob::from_json_text(*text);
}

Result<std::vector<UploadJob>> list_jobs(const fs::path& root) {
  if (auto r = ensure_pending_root(root); !r) return fail(r.error());
  std::error_code ec;
  fs::directory_iterator it(pending_dir(root), ec);
  if (ec) return fail(os_error_text(ec.value()));
  std::vector<UploadJob> jobs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the listing itself failed part-way: keep what was read
    // Separate from `ec`, so that one entry that cannot be examined is passed over without ending
    // the listing.
    std::error_code entry_ec;
    if (!fs::is_directory(it->path(), entry_ec) || entry_ec) continue;
    // A folder without a readable job file is skipped and left as it is: the
    // recording inside stays on disk.
    auto job = load_job(root, lossy_utf8(it->path().filename().native()));
    if (!job || job->status == JobStatus::Completed) continue;
    jobs.push_back(std::move(*job));
  }
  // The times are compared as text, where "10" sorts before "9", so the order follows time only
  // while the values share one layout. Equal values keep the order in which the directory gave
  // them.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const UploadJob& a, const UploadJob& b) { return a.created_at < b.created_at; });
  return jobs;
}

Result<void> cleanup_job(const fs::path& root, const std::string& job_id) {
  if (auto ok = check_job_id(job_id); !ok) return ok;
  const fs::path folder = pending_dir(root) / job_id;
  std::error_code ec;
  (void)fs::symlink_status(folder, ec);
  // A folder that is already gone counts as done, so cleaning up the same job twice succeeds.
  if (ec) return {};
  // Deletes the recording together with the job file. A symbolic link is removed itself, not
  // followed.
  fs::remove_all(folder, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return {};
}

}  // namespace korvelle::upload
