/*
 * Runs the upload queue against real folders, where each job lives in pending/<id> as job.json,
 * with its recording.mp4 beside it. The tests build a queue root in a temporary folder, call the
 * storage functions, then inspect the disk directly instead of trusting the returned job alone.
 * Failures matter as much as successes: a refused or failed call must leave sources, older job
 * files and the folder listing as they were. Several cases depend on the system, using /dev/shm,
 * /proc and a change of user when run as root.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fsync_seam.h"
#include "temp_dir.h"
#include "upload/storage.h"

using namespace korvelle::upload;
using korvelle::testing::FsyncSeam;
using korvelle::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders, so a test can lay out a whole queue entry in one call. The
// stream is a temporary, closed at the end of its statement, so the bytes can be read back on the
// next line.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string. Comparing with non-empty bytes therefore
// also shows that the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The recording path names nothing these tests create, so saving and listing such a job has to
// work from the job file alone.
UploadJob job_with(const std::string& id, const std::string& created_at, JobStatus status = JobStatus::Pending) {
  UploadJob job;
  job.id = id;
  job.label = "label";
  job.local_path = "/nowhere/recording.mp4";
  job.mime_type = "video/mp4";
  job.created_at = created_at;
  job.status = status;
  return job;
}

// The count includes the descriptor that the directory iterator itself holds open. Only the
// difference between two calls has a meaning.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::vector<std::string> ids(const std::vector<UploadJob>& jobs) {
  std::vector<std::string> out;
  for (auto& j : jobs) out.push_back(j.id);
  return out;
}

}  // namespace

TEST(UploadLabel, BuildsFromTheStartAndEndTexts) {
  struct Case {
    std::string start, end;
    std::uint64_t seconds;
    std::string label;
  };
  // Positions are counted in bytes: the date is bytes 0 to 9 and the time bytes 11 to 15.
  // "2025-03-04T09:0" has 15 bytes, one too few for a time, so it gives --:--, while its date
  // could still be used. A missing date becomes "Recording".
  const std::vector<Case> cases = {
      {"2025-03-04T09:05:00", "2025-03-04T09:10:00", 300, "2025-03-04 · 09:05–09:10 · 300s"},
      {"x", "", 5, "Recording · --:--–--:-- · 5s"},
      {"2025-03-04", "2025-03-04T10:00", 1, "2025-03-04 · --:--–10:00 · 1s"},
      {"2025-03-04T09:05", "2025-03-04T09:0", 0, "2025-03-04 · 09:05–--:-- · 0s"},
      // A two-byte character across byte 10: no date (the times are plain bytes 11 to 15).
      {"2025-03-0\u00e9T09:05:00", "", 7, "Recording · T09:0–--:-- · 7s"},
      // A two-byte character starting at byte 10 splits byte 11: no start time.
      {"2025-03-04\u00e909:05:00", "", 7, "2025-03-04 · --:--–--:-- · 7s"},
      // A two-byte character across byte 16: no end time.
      {"", "2025-03-04T09:0\u00e9:00", 7, "Recording · --:--–--:-- · 7s"},
      // A three-byte character inside the five bytes is kept.
      {"2025-03-04T\u20ac:00:00", "", 7, "2025-03-04 · \u20ac:0–--:-- · 7s"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_label(c.start, c.end, c.seconds), c.label) << c.start << " | " << c.end;
}

TEST(UploadStorage, MoveIntoPendingCreatesAJobFolder) {
  TempDir tmp;
  const auto source = tmp / "korvelle-abc-000.mp4";
  write(source, std::string(1234, 'v'));
  auto job = move_into_pending(tmp / "data", source, 300, "2025-03-04T09:05:00", "2025-03-04T09:10:00", "shift-1",
                               std::nullopt, 2u);
  ASSERT_TRUE(job) << job.error();
  // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(job->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  const fs::path folder = tmp / "data" / "pending" / job->id;
  EXPECT_EQ(job->local_path, (folder / "recording.mp4").string());
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(read(folder / "recording.mp4"), std::string(1234, 'v'));
  EXPECT_EQ(job->file_size_bytes, 1234u);
  EXPECT_EQ(job->label, "2025-03-04 · 09:05–09:10 · 300s");
  EXPECT_EQ(job->status, JobStatus::Pending);
  EXPECT_EQ(job->segment_index, 2u);
  EXPECT_EQ(job->shift_id, "shift-1");
  EXPECT_FALSE(job->recording_id);
  EXPECT_TRUE(std::regex_match(job->created_at, std::regex("[1-9][0-9]{12}")));
  // The job file is the indented form, and nothing else is left in the folder.
  EXPECT_EQ(read(folder / "job.json"), job->to_pretty());
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // Directory order is unspecified, so the names are sorted before comparing. The exact list would
  // also show a leftover temporary file.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"job.json", "recording.mp4"}));
  // Owner-only folders.
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp / "data" / "pending").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto loaded = load_job(tmp / "data", job->id);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, *job);
}

TEST(UploadStorage, MoveAcrossVolumesCopiesAndRemovesTheSource) {
  TempDir tmp;
  struct stat a{}, b{};
  // A rename cannot cross file systems, so two different device numbers are needed to make the
  // move copy. Where they are equal the test would prove nothing and is skipped.
  if (::stat("/dev/shm", &b) != 0 || ::stat(tmp.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second volume";
  TempDir other_volume_guard;  // keeps names unique
  const fs::path source = fs::path("/dev/shm") / (other_volume_guard.path().filename().string() + ".mp4");
  write(source, "cross-volume bytes");
  auto job = move_into_pending(tmp.path(), source, 1, "", "", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(job) << job.error();
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(read(job->local_path), "cross-volume bytes");
}

TEST(UploadStorage, SourceThatCannotBeDeletedIsCopiedAndLeftInPlace) {
  // The unprivileged child must reach the fixture wherever the build tree is.
  TempDir tmp(::geteuid() == 0 ? fs::path("/tmp") : fs::temp_directory_path());
  // Removing or renaming a file needs write permission on its folder, not on the file. Mode 0555
  // on this folder therefore lets the source be read but not taken away.
  const fs::path ro = tmp / "readonly";
  const fs::path source = ro / "segment.mp4";
  const fs::path root = tmp / "data";
  write(source, "kept bytes");
  fs::create_directories(root);
  ::chmod(ro.c_str(), 0555);
  // Root may delete anywhere: run the move as an unprivileged user in a child process.
  const bool as_root = ::geteuid() == 0;
  // The child must own the queue root to create folders in it, and must be able to pass through
  // the temporary folder to reach both paths.
  if (as_root) {
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(source.c_str(), 65534, 65534), 0);  // the file is that user's own
    ::chmod(tmp.path().c_str(), 0755);
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it runs no destructors and cannot delete the temporary
  // folder the parent still uses. The codes tell the failing step: 10 for the change of user, 11
  // for the move, 12 for the copied bytes.
  if (pid == 0) {
    // The group has to change first, since after setuid the process no longer has the right to
    // change it.
    if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    auto job = move_into_pending(root, source, 1, "", "", std::nullopt, std::nullopt, std::nullopt);
    if (!job) ::_exit(11);
    if (read(job->local_path) != "kept bytes") ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(source), "kept bytes");
}

// The queue takes only a file of this user's own: never what a link names, a second
// name of a file, or another user's file; each stays as it was.
TEST(UploadStorage, MoveIntoPendingTakesOnlyAFileOfTheUsersOwn) {
  TempDir tmp;
  const fs::path document = tmp / "home" / "id_ed25519";
  write(document, "PRIVATE KEY");
  fs::create_symlink(document, tmp / "link.mp4");
  fs::create_hard_link(document, tmp / "second-name.mp4");
  std::vector<fs::path> sources = {tmp / "link.mp4", tmp / "second-name.mp4"};
  TempDir other_volume_guard;
  const fs::path shm_link = fs::path("/dev/shm") / (other_volume_guard.path().filename().string() + ".mp4");
  fs::create_symlink(document, shm_link);  // a link on another volume, where the move copies
  sources.push_back(shm_link);
  // Giving a file to another user takes root, so this source is added only then.
  if (::geteuid() == 0) {
    write(tmp / "foreign.mp4", "someone else's video");
    ASSERT_EQ(::chown((tmp / "foreign.mp4").c_str(), 65534, 65534), 0);
    sources.push_back(tmp / "foreign.mp4");
  }
  for (const auto& source : sources) {
    auto job = move_into_pending(tmp / "data", source, 1, "", "", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(job) << source;
    EXPECT_EQ(job.error(), "Unable to move recording into pending queue: " + source.string() +
                               " is not a file of this user's own (a link, a file with other names or another user's).");
    // symlink_status looks at the link itself; a plain exists() would follow it and answer for the
    // document.
    EXPECT_TRUE(fs::exists(fs::symlink_status(source))) << source;
  }
  // This link lies outside the temporary folders, so it is removed by hand.
  fs::remove(shm_link);
  EXPECT_TRUE(fs::is_empty(tmp / "data" / "pending"));
  EXPECT_EQ(read(document), "PRIVATE KEY");
  // Two names remain, the document and second-name.mp4, so the refused move neither removed a name
  // nor added one.
  EXPECT_EQ(fs::hard_link_count(document), 2u);
}

TEST(UploadStorage, FailedCopyReportsAndLeavesNoFolder) {
  TempDir tmp;
  auto job = move_into_pending(tmp.path(), tmp / "missing.mp4", 1, "", "", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), "Unable to move recording into pending queue: No such file or directory (os error 2)");
  // is_empty throws on a missing path, so this also requires the pending folder itself to exist
  // after the failure.
  EXPECT_TRUE(fs::is_empty(tmp / "pending"));
}

TEST(UploadStorage, ListingOrderAndSkippedEntries) {
  TempDir tmp;
  const fs::path root = tmp.path();
  // Listing a root without a queue succeeds with no jobs and creates the pending folder.
  auto jobs = list_jobs(root);
  ASSERT_TRUE(jobs) << jobs.error();
  EXPECT_TRUE(jobs->empty());
  EXPECT_TRUE(fs::is_directory(root / "pending"));

  // Saved out of order on purpose. The completed job has the smallest creation time, so it would
  // come first if finished jobs were listed.
  for (auto& job : {job_with("c", "1741079100300"), job_with("a", "1741079100100"), job_with("p", "174107910"),
                    job_with("b", "1741079100200"), job_with("done", "1", JobStatus::Completed)})
    ASSERT_TRUE(save_job(root, job));
  // Two jobs of the same millisecond keep the folder-listing order.
  ASSERT_TRUE(save_job(root, job_with("same-1", "1741079100250")));
  ASSERT_TRUE(save_job(root, job_with("same-2", "1741079100250")));
  std::vector<std::string> same_order;
  for (auto& e : fs::directory_iterator(root / "pending"))
    if (e.path().filename().string().starts_with("same-")) same_order.push_back(e.path().filename());

  // Entries that are not jobs.
  write(root / "pending" / "stray.txt", "not a folder");
  write(root / "pending" / "no-job-file" / "recording.mp4", "precious");
  write(root / "pending" / "garbage" / "job.json", "{not json");
  write(root / "pending" / "garbage" / "recording.mp4", "precious too");
  // Valid JSON that lacks one required key, unlike the garbage entry, which does not parse at all.
  auto no_percent = nlohmann::ordered_json::parse(job_with("no-percent", "5").to_compact());
  no_percent.erase("percent");
  write(root / "pending" / "no-percent" / "job.json", no_percent.dump());

  jobs = list_jobs(root);
  ASSERT_TRUE(jobs) << jobs.error();
  // By creation time: p, then a (...100), b (...200), the two equal ones (...250) and c (...300).
  // The bad entries are left out without failing the whole listing.
  std::vector<std::string> expected = {"p", "a", "b"};
  expected.insert(expected.end(), same_order.begin(), same_order.end());
  expected.push_back("c");
  EXPECT_EQ(ids(*jobs), expected);

  // Unreadable job files stay invisible but are never removed with their recordings.
  EXPECT_EQ(load_job(root, "no-percent").error(), "missing field `percent`");
  EXPECT_EQ(load_job(root, "no-job-file").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read(root / "pending" / "no-job-file" / "recording.mp4"), "precious");
  EXPECT_EQ(read(root / "pending" / "garbage" / "recording.mp4"), "precious too");
}

TEST(UploadStorage, CleanupAndJobIds) {
  TempDir tmp;
  ASSERT_TRUE(save_job(tmp.path(), job_with("gone", "1")));
  write(tmp / "pending" / "gone" / "recording.mp4", "x");
  EXPECT_TRUE(cleanup_job(tmp.path(), "gone"));
  EXPECT_FALSE(fs::exists(tmp / "pending" / "gone"));
  // Cleaning up a job that is not there counts as success, so a cleanup can be repeated.
  EXPECT_TRUE(cleanup_job(tmp.path(), "never-there"));

  // Ids name one folder inside the queue, nothing else.
  write(tmp / "outside" / "job.json", job_with("outside", "1").to_pretty());
  // Joined to the pending folder, "../outside" would reach the real job file written above, "." is
  // the queue itself and ".." its root. Only a check of the id can refuse these, and a cleanup
  // that missed it would delete far more than one job.
  for (const std::string id : {"", ".", "..", "../outside", "a/b"}) {
    EXPECT_EQ(load_job(tmp.path(), id).error(), "Invalid upload job id.") << id;
    EXPECT_EQ(cleanup_job(tmp.path(), id).error(), "Invalid upload job id.") << id;
    EXPECT_EQ(save_job(tmp.path(), job_with(id, "1")).error(), "Invalid upload job id.") << id;
  }
  EXPECT_TRUE(fs::exists(tmp / "outside" / "job.json"));
}

TEST(UploadStorage, SaveReplacesTheWholeFile) {
  TempDir tmp;
  auto job = job_with("j", "1");
  // The first version is thousands of bytes longer than the second, so writing over it in place
  // without cutting it would leave a visible tail.
  job.last_error = std::string(5000, 'e');
  ASSERT_TRUE(save_job(tmp.path(), job));
  job.last_error.reset();
  ASSERT_TRUE(save_job(tmp.path(), job));
  EXPECT_EQ(read(tmp / "pending" / "j" / "job.json"), job.to_pretty());
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "pending" / "j"), fs::directory_iterator()), 1);
}

TEST(UploadStorage, SaveWhoseFlushFailsReportsItAndKeepsNothingOpen) {
  TempDir tmp;
  ASSERT_TRUE(save_job(tmp.path(), job_with("job-1", "1")));
  const auto before = read(job_file_path(tmp.path(), "job-1"));
  // Counted after a successful save, so whatever that save leaves open is already part of the
  // baseline.
  const auto descriptors = open_descriptors();
  {
    // The handler answers as a failing fsync does, with -1 and errno set. EIO is 5 on Linux, which
    // is the number in the expected message.
    FsyncSeam failing([](int) {
      errno = EIO;
      return -1;
    });
    // A hundred rounds make even one descriptor lost per failed save plain in the count. The job
    // saved here has creation time "2" instead of "1", so a replaced file would differ from the
    // bytes read before.
    for (int i = 0; i < 100; ++i) {
      auto saved = save_job(tmp.path(), job_with("job-1", "2"));
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), "Input/output error (os error 5)");
    }
  }
  EXPECT_EQ(open_descriptors(), descriptors);
  // The old file stays whole and no temporary file is left beside it.
  EXPECT_EQ(read(job_file_path(tmp.path(), "job-1")), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "pending" / "job-1"), fs::directory_iterator()), 1);
}
