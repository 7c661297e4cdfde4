/*
 * Runs the service as a child process, learns its port from the first line it prints and talks to
 * it over loopback HTTP. Construction writes the seed file before starting the child; stopping,
 * waiting and restarting hinge on pid_, which goes back to -1 once the child has been reaped.
 * Requests go through a new client and come back as an Answer, on which login, the inspection
 * getters and the upload helper build.
 */
#include "support.h"

#include "crypto.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace devservice::testing {

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / "korvelle-devservice-test-XXXXXX";
  std::string tmpl = base.string();
  // mkdtemp replaces the X characters inside the buffer it is given, so tmpl must be writable and
  // holds the real path afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

json test_seed() {
  return {
      {"accounts",
       {{{"email", kAdaEmail},
         {"password", kAdaPassword},
         {"userId", "usr_ada"},
         {"profile", {{"id", "prof_ada"}, {"firstName", "Ada"}, {"lastName", "Quill"}}},
         {"drive", {{"connected", true}, {"googleAccountEmail", "ada.drive@korvelle.test"}}},
         {"shifts",
          {{{"id", "shift_am"}, {"startTime", "09:00"}, {"endTime", "13:00"}},
           {{"id", "shift_pm"}, {"startTime", "14:00"}, {"endTime", "18:00"}}}},
         {"quota", {{"dailySeconds", 3600}, {"allowsOvertime", false}}}},
        {{"email", kBenEmail},
         {"password", kBenPassword},
         {"drive", {{"connected", true}}},
         {"unscheduledAllowed", true},
         {"shifts", json::array()},
         {"quota", {{"dailySeconds", 28800}, {"allowsOvertime", true}}}}}},
  };
}

nlohmann::json Answer::json() const {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

std::string Answer::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

namespace {
Answer answer_of(const httplib::Result& res) {
  Answer a;
  if (!res) return a;
  a.status = res->status;
  a.body = res->body;
  a.headers = res->headers;
  return a;
}
}  // namespace

DevService::DevService(std::vector<std::string> args, json seed) : args_(std::move(args)) {
  seed_file_ = data_.path() / "seed.json";
  // The temporary stream closes at the end of this statement, so the seed is written out before
  // the program starts.
  std::ofstream(seed_file_) << seed.dump(2);
  start();
}

DevService::~DevService() { stop(); }

void DevService::start() {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_s = {KORVELLE_DEVSERVICE_BIN, "--port", "0", "--data-dir",
                                     (data_.path() / "data").string(), "--seed", seed_file_.string()};
  argv_s.insert(argv_s.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  // The pointers are taken only after the last insertion, because a growing vector could move the
  // strings and leave argv dangling.
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end still open, the read below would never see end of file if the
  // child exits without printing.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + std::string(KORVELLE_DEVSERVICE_BIN));
  }
  // The first line names the port; reading it also waits until the
  // program listens.
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  // The last colon counts: a line ending in ":40123" gives 40123.
  auto colon = line.rfind(':');
  if (colon == std::string::npos) {
    // The destructor does not run when the constructor throws, so the child is ended here.
    stop();
    throw std::runtime_error("korvelle-devservice did not report its port: " + line);
  }
  port_ = std::stoi(line.substr(colon + 1));
}

// Blocks until the child has ended, so it no longer uses the data folder on return. The guard lets
// a second call do nothing, and it matters for kill: a pid of 0 or -1 would address many processes
// instead of one.
void DevService::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Resetting pid_ keeps the destructor from signalling a process that is gone. An end by signal has
// no exit status and answers -1.
int DevService::wait_exit() {
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Port 0 is requested again, so port_ may change and a client made earlier can point at the old
// port.
void DevService::restart() {
  stop();
  start();
}

// A client per call means that requests from several threads share no connection. Sixty seconds
// leave room for answers held back by a delay fault.
httplib::Client DevService::client() const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(60);
  cli.set_write_timeout(60);
  return cli;
}

Answer DevService::get(const std::string& path, const httplib::Headers& headers) const {
  return answer_of(client().Get(path, headers));
}

Answer DevService::post(const std::string& path, const json& body, const httplib::Headers& headers) const {
  return post_raw(path, body.dump(), headers);
}

Answer DevService::post_raw(const std::string& path, const std::string& body, const httplib::Headers& headers) const {
  return answer_of(client().Post(path, headers, body, "application/json"));
}

Answer DevService::put(const std::string& path_and_query, const std::string& body,
                       const httplib::Headers& headers) const {
  return answer_of(client().Put(path_and_query, headers, body, "video/mp4"));
}

Answer DevService::del(const std::string& path) const { return answer_of(client().Delete(path)); }

Tokens DevService::login(const std::string& email, const std::string& password) const {
  auto a = post("/api/desktop/auth/login", {{"email", email}, {"password", password}});
  if (a.status != 200) throw std::runtime_error("login failed with status " + std::to_string(a.status));
  auto j = a.json();
  return {j["accessToken"].get<std::string>(), j["refreshToken"].get<std::string>()};
}

void DevService::fault(const json& knob) const {
  auto a = post("/__control/faults", knob);
  if (a.status != 200) throw std::runtime_error("fault rejected: " + a.body);
}

// When no JSON answer arrived, the parsed value is null, and indexing it yields null instead of
// throwing.
json DevService::requests() const { return get("/__inspect/requests").json()["requests"]; }
json DevService::recordings() const { return get("/__inspect/recordings").json()["recordings"]; }
json DevService::drive() const { return get("/__inspect/drive").json(); }

json DevService::recording(const std::string& id) const {
  for (const auto& r : recordings()) {
    if (r["id"] == id) return r;
  }
  return nullptr;
}

httplib::Headers desktop(const std::string& access_token, const std::string& date, int minutes, int offset) {
  return {{"Authorization", "Bearer " + access_token},
          {"X-Client-Local-Date", date},
          {"X-Client-Local-Minutes", std::to_string(minutes)},
          {"X-Client-Timezone-Offset", std::to_string(offset)}};
}

// The start time of 10:00 on 2025-06-02 matches the defaults of desktop(), where 600 minutes / 60
// = 10. A refused call surfaces as an exception, because a missing id or address is null and does
// not convert to a string.
Upload new_upload(const DevService& svc, const Tokens& t, std::uint64_t size) {
  auto s = svc.post("/api/desktop/recordings/session-start", {{"shiftId", nullptr}, {"startedAt", "2025-06-02T10:00:00"}},
                    desktop(t.access));
  std::string rec = s.json()["recording"]["id"];
  svc.post("/__control/close-sessions", json::object());
  auto u = svc.post("/api/desktop/recordings/" + rec + "/upload-session",
                    {{"fileName", "korvelle-" + rec + ".mp4"}, {"fileSize", size}, {"mimeType", "video/mp4"}},
                    desktop(t.access));
  return {rec, path_of(u.json()["uploadUrl"].get<std::string>())};
}

std::string path_of(const std::string& url) {
  auto scheme = url.find("://");
  // The search skips the separator, whose own slashes would otherwise match first: with "://" at
  // index 4 it begins at 7.
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

std::string pattern_bytes(std::size_t size, unsigned seed) {
  // The standard fixes the output sequence of mt19937, so the same size and seed give the same
  // bytes on every platform.
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

}  // namespace devservice::testing
