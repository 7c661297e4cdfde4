// The single-instance guard on 127.0.0.1:47831, in a network namespace of this test
// process's own, with the fake shell counting how often the main window is shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <string_view>
#include <netinet/in.h>
#include <csignal>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "fake_app.h"
#include "private_network.h"
#include "single_instance.h"
#include "state.h"
#include "temp_dir.h"
#include "tray.h"
#include "upload/storage.h"
#include "upload/worker.h"

using namespace korvelle;
using korvelle::testing::FakeApp;
using korvelle::testing::TempDir;
namespace si = korvelle::single_instance;

namespace {

std::string network_problem;

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { network_problem = korvelle::testing::enter_private_network(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// While set, the first instance's main thread is busy with something else and runs
// no posted task.
std::atomic<bool> main_thread_busy{false};

// The first instance of this process: acquired once, shared by the tests (a process
// holds the port for its whole life, as the app does). Its "main thread" runs posted
// tasks in order, as the shell's event loop does.
std::shared_ptr<FakeApp> first_instance() {
  static std::shared_ptr<FakeApp> app = [] {
    auto a = std::make_shared<FakeApp>();
    a->add_window("main");
    std::thread([a] {
      for (;;) {
        if (!main_thread_busy) a->run_tasks();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }).detach();
    EXPECT_EQ(si::try_acquire(a).acquire, si::Acquire::Acquired);
    return a;
  }();
  return app;
}

std::size_t shows(const FakeApp& app) {
  auto calls = app.window_calls();
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "show main"));
}

bool wait_for_shows(const FakeApp& app, std::size_t count, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (shows(app) < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int connect_to_guard() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(si::kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

#define REQUIRE_PRIVATE_NETWORK() \
  if (!network_problem.empty()) GTEST_SKIP() << network_problem

}  // namespace

TEST(SingleInstance, EachLaterLaunchEndsAndShowsTheFirstWindowOnce) {
  REQUIRE_PRIVATE_NETWORK();
  auto app = first_instance();
  const auto before = shows(*app);
  HIDDEN_TO_TRAY = true;
  BACKGROUND_WORK_WHEN_HIDDEN = true;
  for (std::size_t launch = 1; launch <= 3; ++launch) {
    auto later = std::make_shared<FakeApp>();
    EXPECT_EQ(si::try_acquire(later).acquire, si::Acquire::OtherInstance);
    EXPECT_TRUE(later->window_calls().empty());
    ASSERT_TRUE(wait_for_shows(*app, before + launch, std::chrono::seconds(5)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(shows(*app), before + 3);
  // A show cancels the automatic quit of a window closed during work.
  EXPECT_FALSE(HIDDEN_TO_TRAY);
  EXPECT_FALSE(BACKGROUND_WORK_WHEN_HIDDEN);
}

// Sends `bytes` on a new connection to the guard and closes it.
void send_to_guard(std::string_view bytes) {
  const int fd = connect_to_guard();
  if (!bytes.empty()) {
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  ::close(fd);
}

// What a web page in the user's browser sends with fetch("http://127.0.0.1:47831/") or
// an <img> of that address.
constexpr std::string_view kWebRequest =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1:47831\r\nOrigin: https://example.com\r\nAccept: */*\r\n\r\n";

TEST(SingleInstance, OnlyALaunchsOwnByteShowsTheWindowAndSilentPeersCannotHoldUpLaunches) {
  REQUIRE_PRIVATE_NETWORK();
  auto app = first_instance();
  const auto before = shows(*app);
  // A web page's request, a connection that closes without a byte and one with another
  // byte do nothing; the launch after them shows the window, once.
  send_to_guard(kWebRequest);
  send_to_guard("");
  send_to_guard("\x02");
  EXPECT_EQ(si::try_acquire(std::make_shared<FakeApp>()).acquire, si::Acquire::OtherInstance);
  ASSERT_TRUE(wait_for_shows(*app, before + 1, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(shows(*app), before + 1);

  // Connects and stays silent: the listener gives up waiting for its byte and goes on.
  const int silent = connect_to_guard();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(si::try_acquire(std::make_shared<FakeApp>()).acquire, si::Acquire::OtherInstance);
  ASSERT_TRUE(wait_for_shows(*app, before + 2, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(si::kReadTimeoutMs + 2000));
  ::close(silent);
}

// Whether the guard has closed its end of `fd` (a read finds the end of the stream).
bool closed_by_guard(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Silent connections, fewer and more than the guard keeps open at once, then a launch:
// the launch is heard while they still wait for their byte (waited on one after the
// other, 20 of them would hold it up 20 s), the guard never keeps more than its cap
// open, and each silent one is closed once its wait is over.
TEST(SingleInstance, ALaunchIsHeardWhileSilentConnectionsStillWait) {
  REQUIRE_PRIVATE_NETWORK();
  auto app = first_instance();
  for (const std::size_t silent_count : {std::size_t{20}, si::kMaxOpenConnections + 40}) {
    SCOPED_TRACE(std::to_string(silent_count) + " silent connections");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto before = shows(*app);
    std::vector<int> silent;
    for (std::size_t i = 0; i < silent_count; ++i) silent.push_back(connect_to_guard());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(si::try_acquire(std::make_shared<FakeApp>()).acquire, si::Acquire::OtherInstance);
    // A liveness bound only: the wake comes long before 20 waits of 1 s in a row.
    ASSERT_TRUE(wait_for_shows(*app, before + 1, std::chrono::seconds(30)));
    const auto waited = std::chrono::steady_clock::now() - start;
    const auto still_open =
        static_cast<std::size_t>(std::count_if(silent.begin(), silent.end(), [](int fd) { return !closed_by_guard(fd); }));
    EXPECT_GT(still_open, 0u) << "the launch was heard only after every silent connection had had its wait";
    EXPECT_LE(still_open, si::kMaxOpenConnections) << "the guard keeps more connections open than its cap";
    EXPECT_LT(waited, std::chrono::seconds(5));

    // Each silent connection is closed once its wait is over, and shows nothing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int fd : silent) {
      while (!closed_by_guard(fd) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(closed_by_guard(fd)) << "a silent connection stayed open past its wait";
      ::close(fd);
    }
    EXPECT_EQ(shows(*app), before + 1);
  }
}

// Thousands of connections (launches, web requests, connect-and-close) with 300 uploads
// waiting: shows wait for the main thread one at a time and none reads the queue, so
// the main thread still answers at once, and a launch after the flood is still heard.
TEST(SingleInstance, AFloodOfConnectionsLeavesTheMainThreadFree) {
  REQUIRE_PRIVATE_NETWORK();
  auto app = first_instance();
  TempDir data;
  const auto source = data.path() / "segment.mp4";
  std::ofstream(source) << "video";
  auto job = upload::move_into_pending(data.path(), source, 60, "2025-01-01T09:00:00", "2025-01-01T09:01:00",
                                       std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(job) << job.error();
  // 299 more job files, written plainly (saving each through the queue would wait for
  // the disk 299 times).
  for (int i = 1; i < 300; ++i) {
    job->id = "job-" + std::to_string(i);
    const auto path = upload::job_file_path(data.path(), job->id);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << job->to_pretty();
  }
  ASSERT_EQ(upload::pending_count(data.path(), std::nullopt), 300u);
  ASSERT_TRUE(app->state().manage(std::make_shared<AppUploadState>(
      AppUploadState{upload::UploadWorker::without_thread(), data.path(), std::make_shared<upload::ApiSession>()})));

  const auto at_start = shows(*app);
  // The flood arrives while the main thread is busy, so whatever the connections post
  // piles up in front of the next command.
  main_thread_busy = true;
  for (int i = 0; i < 3000; ++i) {
    if (i % 3 == 0) send_to_guard(std::string_view(reinterpret_cast<const char*>(&si::kWakeByte), 1));
    else if (i % 3 == 1) send_to_guard(kWebRequest);
    else send_to_guard("");
  }
  // The listener has taken every connection once a launch after them is heard.
  EXPECT_EQ(si::try_acquire(std::make_shared<FakeApp>()).acquire, si::Acquire::OtherInstance);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A command from the page is a task for the main thread: it runs within a second
  // (a liveness bound, not a speed measure).
  auto answered = std::make_shared<std::atomic<bool>>(false);
  app->post_to_main([answered] { *answered = true; });
  main_thread_busy = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!*answered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(*answered) << "the main thread did not answer within a second of the flood";

  // The thousand launches of the flood waited as one show (two should the last come
  // just after the main thread was free again).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto before = shows(*app);
  EXPECT_GE(before - at_start, 1u);
  EXPECT_LE(before - at_start, 2u);
  EXPECT_EQ(si::try_acquire(std::make_shared<FakeApp>()).acquire, si::Acquire::OtherInstance);
  EXPECT_TRUE(wait_for_shows(*app, before + 1, std::chrono::seconds(5)));
}

TEST(SingleInstance, FindsTheLoopbackListenerInTheKernelsSocketTable) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  auto row = [](const char* local, const char* state, int uid, int inode) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "   0: %s 00000000:0000 %s 00000000:00000000 00:00000000 00000000  %5d        0 %d 1 0000000000000000 100 0 0 10 0\n",
                  local, state, uid, inode);
    return std::string(line);
  };
  struct Case {
    const char* name;
    std::string table;
    std::optional<si::ListenerEntry> expected;
  };
  const Case cases[] = {
      {"loopback listener", header + row("0100007F:BAD7", "0A", 1000, 4242), si::ListenerEntry{1000, 4242}},
      {"any-address listener", header + row("00000000:BAD7", "0A", 0, 77), si::ListenerEntry{0, 77}},
      {"established, not listening", header + row("0100007F:BAD7", "01", 1000, 5), std::nullopt},
      {"other port", header + row("0100007F:0BB8", "0A", 1000, 5), std::nullopt},
      {"other address", header + row("0200007F:BAD7", "0A", 1000, 5), std::nullopt},
      {"second row", header + row("0100007F:0BB8", "0A", 1, 1) + row("0100007F:BAD7", "0A", 2, 9), si::ListenerEntry{2, 9}},
      {"garbage", header + "not a row\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = si::find_loopback_listener(c.table, si::kPort);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->uid, c.expected->uid) << c.name;
      EXPECT_EQ(got->inode, c.expected->inode) << c.name;
    }
  }
}

// Another user's program on the guard's address (even another user's Korvelle) would
// never show this user anything: start-up stops and says why, on standard error (the
// shell writes the text after "Korvelle could not start: ") and in a notification.
TEST(SingleInstance, APortHeldByAnotherUserStopsStartUpWithTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A network of its own, apart from this process's first instance.
    ::close(result[0]);
    if (!korvelle::testing::enter_private_network().empty()) ::_exit(3);
    int ready[2];
    if (::pipe(ready) != 0) ::_exit(3);
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::close(result[1]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the child, however that ends (set after setuid, which clears it)
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(si::kPort);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    char byte;
    if (::read(ready[0], &byte, 1) != 1) ::_exit(3);
    auto app = std::make_shared<FakeApp>();
    app->run_inline = true;
    app->add_window("main");
    // Ends the process with status 0 should it take the holder for a Korvelle.
    const auto error = setup_app(app, "app.test.korvelle");
    std::string out = error.value_or("(started)") + "\n";
    for (const auto& note : app->notifications()) out += note + "\n";
    (void)!::write(result[1], out.data(), out.size());
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::_exit(0);
  }
  ::close(result[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(result[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said,
            "another user's program holds its port 47831.\n"
            "Korvelle could not start|Another user's program holds its port 47831.\n");
}
