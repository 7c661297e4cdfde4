/*
 * Pins the JSON form of an upload job and the helpers for epoch millisecond texts. One complete
 * job object is the base: with() and without() return its text with a single key changed or
 * removed, so an expected message can be traced to that key. Reading is checked by exact error
 * text, writing by comparing whole dumps byte for byte. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <regex>

#include "upload/job.h"

using namespace korvelle::upload;
using nlohmann::ordered_json;

namespace {

// A complete job file with every value set.
ordered_json full_job() {
  // The order of these keys is part of the fixture, because the round trip test compares the
  // written job with a dump of this object. Moving a key here without moving it in the record
  // breaks that test. The epoch values are texts, while sizes and counts are numbers.
  return ordered_json::parse(R"({
    "id": "0b9c6a52-3f1e-4c2a-9d6e-2f7a1b3c4d5e", "label": "2025-03-04 · 09:05–09:10 · 300s",
    "localPath": "/data/pending/0b9c/recording.mp4", "mimeType": "video/mp4", "fileSizeBytes": 12000000,
    "durationSeconds": 300, "startedAt": "2025-03-04T09:05:00", "endedAt": "2025-03-04T09:10:00",
    "shiftId": "shift-1", "status": "uploading", "recordingId": "rec-1", "uploadUrl": "https://drive/u",
    "uploadUrlCreatedAt": "1741079100000", "driveFileId": null, "bytesUploaded": 5242880, "attempts": 2,
    "lastError": "boom", "nextRetryAt": "1741079105000", "createdAt": "1741079000000", "percent": 44,
    "timeRegistered": true, "segmentIndex": 3, "ownerUserId": "user-dana"})");
}

std::string with(const char* key, ordered_json value) {
  auto j = full_job();
  // Assigning to a key that exists keeps its place in the ordered object; a new key would go to
  // the end.
  j[key] = std::move(value);
  return j.dump();
}

std::string without(const char* key) {
  auto j = full_job();
  // Erasing leaves the key out altogether, which is a different input from a key holding null.
  j.erase(key);
  return j.dump();
}

}  // namespace

TEST(UploadJobJson, ReadsOrRefusesJobFiles) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: the read succeeds
  };
  // The number cases sit on the edges of the types: 255 fits u8 and 256 does not, and 4294967296
  // is 2^32, one more than u32 holds. The duplicate key is raw text because a JSON object in
  // memory cannot hold it. That text also lacks the other keys, so the duplicate has to be
  // reported before anything missing.
  const std::vector<Case> cases = {
      {"complete", full_job().dump(), ""},
      {"missing percent", without("percent"), "missing field `percent`"},
      {"missing id", without("id"), "missing field `id`"},
      {"missing createdAt", without("createdAt"), "missing field `createdAt`"},
      {"missing optional", without("driveFileId"), ""},
      {"duplicate key", R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {"percent 256", with("percent", 256), "invalid value: integer `256`, expected u8"},
      {"percent 255", with("percent", 255), ""},
      {"negative attempts", with("attempts", -1), "invalid value: integer `-1`, expected u32"},
      {"attempts too large", with("attempts", 4294967296ull), "invalid value: integer `4294967296`, expected u32"},
      {"size as text", with("fileSizeBytes", "12"), "invalid type: string, expected u64"},
      {"size as fraction", with("fileSizeBytes", 1.5), "invalid type: floating point, expected u64"},
      {"status unknown", with("status", "done"),
       "unknown variant `done`, expected one of `ready`, `pending`, `creating`, `uploading`, `finalizing`, "
       "`completed`, `failed`"},
      {"status upper case", with("status", "Pending"),
       "unknown variant `Pending`, expected one of `ready`, `pending`, `creating`, `uploading`, `finalizing`, "
       "`completed`, `failed`"},
      {"shiftId number", with("shiftId", 7), "invalid type: integer, expected a string"},
      {"timeRegistered text", with("timeRegistered", "yes"), "invalid type: string, expected a boolean"},
      {"not an object", "[1,2]", "invalid type: sequence, expected struct UploadJob"},
  };
  for (const auto& c : cases) {
    auto job = UploadJob::from_json_text(c.text);
    if (c.error.empty())
      EXPECT_TRUE(job.has_value()) << c.name << ": " << job.error();
    else
      EXPECT_EQ(job ? std::string("read") : job.error(), c.error) << c.name;
  }
  // For cut-off JSON just the refusal is fixed, not the wording.
  EXPECT_FALSE(UploadJob::from_json_text("{").has_value());
}

TEST(UploadJobJson, KeysOfOlderVersionsMayBeMissing) {
  // Unlike percent, these three keys may be absent: the job must still read, with false or no
  // value in their place.
  auto j = full_job();
  j.erase("timeRegistered");
  j.erase("segmentIndex");
  j.erase("ownerUserId");
  auto job = UploadJob::from_json_text(j.dump());
  ASSERT_TRUE(job) << job.error();
  EXPECT_FALSE(job->time_registered);
  EXPECT_FALSE(job->segment_index.has_value());
  EXPECT_FALSE(job->owner_user_id.has_value());
  // An empty owner is nobody's, like a missing one.
  auto empty = UploadJob::from_json_text(with("ownerUserId", ""));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(empty->owner_user_id.has_value());
}

TEST(UploadJobJson, RoundTripKeepsKeyOrderAndDropsUnknownKeys) {
  // Keys shuffled, plus one the record does not know.
  auto shuffled = ordered_json::object();
  shuffled["extra"] = "gone at the next save";
  auto full = full_job();
  std::vector<std::string> keys;
  for (auto& [k, v] : full.items()) keys.push_back(k);
  // The keys go in backwards, so the expected order can only come from the writer, not from the
  // input.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) shuffled[*it] = full[*it];

  auto job = UploadJob::from_json_text(shuffled.dump());
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->to_compact(), full.dump());
  EXPECT_EQ(job->to_pretty(), full.dump(2));
  EXPECT_EQ(job->to_pretty().back(), '}');  // no trailing newline
  std::vector<std::string> written;
  // The loop needs a named object: items() refers to the JSON it is called on, and a temporary
  // could be gone before the first step.
  const auto json = job->to_json();
  for (auto& [k, v] : json.items()) written.push_back(k);
  EXPECT_EQ(written, keys);
  // The fixed count also catches a key dropped from both the fixture and the record.
  EXPECT_EQ(written.size(), 23u);
}

TEST(UploadJobJson, AbsentOptionalValuesAreWrittenAsNull) {
  UploadJob job;
  job.id = "x";
  job.created_at = "1";
  // at() throws on a missing key, so these checks tell a written null from a key left out.
  const auto j = job.to_json();
  for (const char* key : {"shiftId", "recordingId", "uploadUrl", "uploadUrlCreatedAt", "driveFileId", "lastError",
                          "nextRetryAt", "segmentIndex", "ownerUserId"})
    EXPECT_TRUE(j.at(key).is_null()) << key;
  EXPECT_EQ(j.at("status"), "pending");
  EXPECT_EQ(j.at("timeRegistered"), false);
}

TEST(UploadJobClock, EpochMillisecondText) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(epoch_ms_text(epoch), "0");
  // Times before the epoch stop at 0 instead of going negative or wrapping round.
  EXPECT_EQ(epoch_ms_text(epoch - milliseconds(1)), "0");
  EXPECT_EQ(epoch_ms_text(epoch - hours(24 * 365)), "0");
  // Microseconds are cut, not rounded: 123999 gives 123 milliseconds, not 124.
  EXPECT_EQ(epoch_ms_text(epoch + seconds(1741079100) + microseconds(123999)), "1741079100123");
  EXPECT_TRUE(std::regex_match(chrono_now(), std::regex("[1-9][0-9]{12}")));
}

TEST(UploadJobClock, EpochTextParsing) {
  // A leading plus is accepted, a minus is not. The last text is larger than 2^64 - 1, so it must
  // give no value instead of a wrapped number.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"1741079100123", 1741079100123ull}, {"+5", 5}, {"0", 0}, {"abc", std::nullopt}, {"", std::nullopt},
      {"-5", std::nullopt},  {"12a", std::nullopt}, {"+", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_epoch_ms(text), expected) << text;
}
