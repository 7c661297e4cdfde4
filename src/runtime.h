#pragma once
// The asynchronous runtime: a small pool of worker threads for asynchronous commands,
// and a blocking pool for the long waits inside them.
#include <functional>
#include <future>

namespace korvelle::runtime {

// Runs `task` on one of the runtime's worker threads.
void spawn(std::function<void()> task);

void spawn_blocking_raw(std::function<void()> task);

// Runs `task` on a thread of the blocking pool; the future carries its result or
// the exception it threw.
template <typename F>
auto spawn_blocking(F task) -> std::future<decltype(task())> {
  using R = decltype(task());
  auto packaged = std::make_shared<std::packaged_task<R()>>(std::move(task));
  auto future = packaged->get_future();
  spawn_blocking_raw([packaged] { (*packaged)(); });
  return future;
}

}  // namespace korvelle::runtime
