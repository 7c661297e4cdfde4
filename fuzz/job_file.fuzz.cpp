// The job file reader: any bytes in job.json either read as a job or fail with a text,
// and a job that reads writes back to the same job.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "upload/job.h"

using korvelle::fuzzing::check;
using korvelle::upload::UploadJob;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto job = UploadJob::from_json_text(text);
  if (!job) {
    check(!job.error().empty(), "a refused job file says why");
    return 0;
  }
  auto again = UploadJob::from_json_text(job->to_pretty());
  check(again.has_value(), "a job written back reads again");
  check(*again == *job, "a job written back reads as the same job");
  auto compact = UploadJob::from_json_text(job->to_compact());
  check(compact.has_value() && *compact == *job, "the compact form reads as the same job");
  korvelle::upload::parse_epoch_ms(job->created_at);
  if (job->next_retry_at) korvelle::upload::parse_epoch_ms(*job->next_retry_at);
  return 0;
}
