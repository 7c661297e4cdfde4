#include "pipeline.h"

namespace korvelle::upload {

Result<RegisteredSegment> try_register_segment_time(const SessionData&, const std::filesystem::path&, const UploadJob&,
                                                    std::uint32_t, const std::optional<std::string>&, AppPtr,
                                                    std::shared_ptr<ApiSession>) {
  return fail("Uploading recordings is not available yet.");
}

}  // namespace korvelle::upload
