#pragma once
// A loopback HTTP server for the upload tests: scripted answers per method and path,
// handlers for the rest, a recording of every request, and a Drive resumable-upload
// endpoint that assembles the chunks it receives.
#include <httplib.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvelle::testing {

struct Reply {
  int status = 200;
  std::string body = "{}";
  httplib::Headers headers = {};
};

// A 308 answer of Drive that keeps the first `kept` bytes ("Range: bytes=0-{kept-1}";
// no header when nothing is kept).
inline Reply kept(std::uint64_t kept) {
  Reply r{308, ""};
  if (kept > 0) r.headers.emplace("Range", "bytes=0-" + std::to_string(kept - 1));
  return r;
}

struct SeenRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

class ScriptedServer {
 public:
  using Handler = std::function<Reply(const httplib::Request&)>;

  ScriptedServer() {
    auto route = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    server_.Get(".*", route);
    server_.Post(".*", route);
    server_.Put(".*", route);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is ignored until the loop runs: wait for it.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ScriptedServer() {
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers, in order, for the next requests to `method path`; they take precedence
  // over a handler.
  void script(const std::string& method, const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    auto& q = scripts_[method + " " + path];
    for (auto& r : replies) q.push_back(std::move(r));
  }
  void on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[method + " " + path] = std::move(handler);
  }

  // Drive keeps uploaded bytes in units of this size; only a chunk that ends the
  // file is kept whole.
  static constexpr std::uint64_t kDriveUnit = 256 * 1024;

  // A Drive resumable upload at `path`: chunks must start where the kept bytes end;
  // 308 with the kept range until the last byte, then 200 with `file_id`. A chunk at
  // offset 0 starts the upload afresh. "Content-Range: bytes */{total}" asks where the
  // upload stands.
  void drive_endpoint(const std::string& path, const std::string& file_id = "drive-file-1") {
    on("PUT", path, [this, file_id](const httplib::Request& req) {
      const std::string range = req.get_header_value("Content-Range");
      unsigned long long start = 0, end = 0, total = 0;
      std::lock_guard lock(mutex_);
      const std::string done = "{\"id\":\"" + file_id + "\"}";
      if (std::sscanf(range.c_str(), "bytes */%llu", &total) == 1 && req.body.empty())
        return drive_complete_ ? Reply{200, done} : kept(drive_bytes_.size());
      if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &start, &end, &total) != 3) return Reply{400, "bad range"};
      if (start == 0) {  // a new upload to the same address
        drive_bytes_.clear();
        drive_complete_ = false;
      }
      if (start != drive_bytes_.size() || end + 1 - start != req.body.size()) return Reply{400, "out of order"};
      drive_received_ += req.body.size();
      // An interruption: the chunk arrived only up to the break, and the client hears
      // an error.
      std::uint64_t arrived = req.body.size();
      std::optional<Reply> cut;
      if (drive_break_at_ && *drive_break_at_ >= start && *drive_break_at_ <= end) {
        arrived = *drive_break_at_ - start;
        cut = Reply{503, "connection lost"};
        drive_break_at_.reset();
      }
      const std::uint64_t reached = start + arrived;
      const bool whole = reached == total;
      const std::uint64_t kept_end = whole ? total : std::max<std::uint64_t>(start, reached / kDriveUnit * kDriveUnit);
      drive_bytes_ += req.body.substr(0, kept_end - start);
      drive_complete_ = whole;
      if (cut) return *cut;
      return whole ? Reply{200, done} : kept(drive_bytes_.size());
    });
  }
  // The next chunk that holds byte `offset` of the file breaks off before that byte.
  void drive_break_at(std::uint64_t offset) {
    std::lock_guard lock(mutex_);
    drive_break_at_ = offset;
  }
  std::string drive_bytes() const {
    std::lock_guard lock(mutex_);
    return drive_bytes_;
  }
  // Every chunk byte the Drive endpoint was sent, kept or not.
  std::uint64_t drive_bytes_received() const {
    std::lock_guard lock(mutex_);
    return drive_received_;
  }

  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<SeenRequest> requests_to(const std::string& method, const std::string& path) const {
    std::vector<SeenRequest> out;
    for (auto& r : requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }
  // "POST /path" for every request, in order.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (auto& r : requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  void clear_requests() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    const std::string key = req.method + " " + req.path;
    Handler handler;
    std::optional<Reply> reply;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.method, req.path, req.headers, req.body});
      auto it = scripts_.find(key);
      if (it != scripts_.end() && !it->second.empty()) {
        reply = std::move(it->second.front());
        it->second.pop_front();
      } else if (auto h = handlers_.find(key); h != handlers_.end()) {
        handler = h->second;
      }
    }
    if (!reply) reply = handler ? handler(req) : Reply{599, "unscripted request " + key};
    res.status = reply->status;
    for (const auto& [name, value] : reply->headers) res.set_header(name, value);
    res.set_content(reply->body, "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::map<std::string, Handler> handlers_;
  std::vector<SeenRequest> seen_;
  std::string drive_bytes_;
  bool drive_complete_ = false;
  std::uint64_t drive_received_ = 0;
  std::optional<std::uint64_t> drive_break_at_;
};

}  // namespace korvelle::testing
