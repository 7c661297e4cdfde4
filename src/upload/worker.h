#pragma once
// Background upload worker: one thread for the life of the process.
#include <filesystem>
#include <memory>

#include "../app_handle.h"
#include "session.h"

namespace korvelle::upload {

class UploadWorker {
 public:
  UploadWorker() = default;

  // Starts the worker thread for the queue under `root`.
  static UploadWorker start(AppPtr app, std::filesystem::path root, std::shared_ptr<ApiSession> session);

  // Sends one wake-up message; never blocks.
  void wake() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Number of jobs still to upload in the queue under `root`.
std::size_t pending_count(const std::filesystem::path& root);

}  // namespace korvelle::upload
