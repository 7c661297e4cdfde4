// The single-instance guard on 127.0.0.1:47831, in a network namespace of this test
// process's own, with the fake shell counting how often the main window is shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "fake_app.h"
#include "private_network.h"
#include "single_instance.h"
#include "tray.h"

using namespace korvelle;
using korvelle::testing::FakeApp;
namespace si = korvelle::single_instance;

namespace {

std::string network_problem;

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { network_problem = korvelle::testing::enter_private_network(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// The first instance of this process: acquired once, shared by the tests (a process
// holds the port for its whole life, as the app does).
std::shared_ptr<FakeApp> first_instance() {
  static std::shared_ptr<FakeApp> app = [] {
    auto a = std::make_shared<FakeApp>();
    a->run_inline = true;
    a->add_window("main");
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
  for (int launch = 0; launch < 3; ++launch) {
    auto later = std::make_shared<FakeApp>();
    EXPECT_EQ(si::try_acquire(later).acquire, si::Acquire::OtherInstance);
    EXPECT_TRUE(later->window_calls().empty());
  }
  ASSERT_TRUE(wait_for_shows(*app, before + 3, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(shows(*app), before + 3);
  // A show cancels the automatic quit of a window closed during work.
  EXPECT_FALSE(HIDDEN_TO_TRAY);
  EXPECT_FALSE(BACKGROUND_WORK_WHEN_HIDDEN);
}

TEST(SingleInstance, SilentConnectionsShowTheWindowAndCannotHoldUpLaterLaunches) {
  REQUIRE_PRIVATE_NETWORK();
  auto app = first_instance();
  const auto before = shows(*app);
  // Connects and closes without a byte.
  ::close(connect_to_guard());
  ASSERT_TRUE(wait_for_shows(*app, before + 1, std::chrono::seconds(5)));

  // Connects and stays silent: the listener gives up waiting for its byte and goes on.
  const int silent = connect_to_guard();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(si::try_acquire(std::make_shared<FakeApp>()).acquire, si::Acquire::OtherInstance);
  ASSERT_TRUE(wait_for_shows(*app, before + 3, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(si::kReadTimeoutMs + 2000));
  ::close(silent);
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
