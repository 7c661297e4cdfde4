#include "worker.h"

// Placeholder until the upload queue lands: the worker accepts wake-ups and does nothing.
namespace korvelle::upload {

struct UploadWorker::Shared {};

UploadWorker UploadWorker::start(AppPtr, std::filesystem::path, std::shared_ptr<ApiSession>) {
  UploadWorker w;
  w.shared_ = std::make_shared<Shared>();
  return w;
}

void UploadWorker::wake() const {}

std::size_t pending_count(const std::filesystem::path&) { return 0; }

}  // namespace korvelle::upload
