#include "runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace korvelle::runtime {

namespace {

// A fixed set of worker threads fed from one queue. The threads are detached and
// live for the rest of the process.
class Pool {
 public:
  explicit Pool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) std::thread([this] { loop(); }).detach();
  }
  void push(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        task();
      } catch (...) {
        // A failed task must not take the worker down; its caller hears through its own reply.
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

Pool& workers() {
  static Pool* pool = new Pool(4);  // never destroyed: its threads outlive static destruction
  return *pool;
}

}  // namespace

void spawn(std::function<void()> task) { workers().push(std::move(task)); }

// Blocking work gets a thread of its own, so a long wait never holds up a worker.
void spawn_blocking_raw(std::function<void()> task) { std::thread(std::move(task)).detach(); }

}  // namespace korvelle::runtime
