#pragma once
// A loopback HTTP server for the upload tests: scripted answers per method and path,
// handlers for the rest, a recording of every request, and a Drive resumable-upload
// endpoint that assembles the chunks it receives.
#include <httplib.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvelle::testing {

struct Reply {
  int status = 200;
  std::string body = "{}";
};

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

  // A Drive resumable upload at `path`: chunks must arrive in order; 308 until the
  // last byte, then 200 with `file_id`. A chunk at offset 0 starts the upload afresh.
  void drive_endpoint(const std::string& path, const std::string& file_id = "drive-file-1") {
    on("PUT", path, [this, file_id](const httplib::Request& req) {
      unsigned long long start = 0, end = 0, total = 0;
      if (std::sscanf(req.get_header_value("Content-Range").c_str(), "bytes %llu-%llu/%llu", &start, &end, &total) != 3)
        return Reply{400, "bad range"};
      std::lock_guard lock(mutex_);
      if (start == 0) drive_bytes_.clear();  // a new upload to the same address
      if (start != drive_bytes_.size() || end + 1 - start != req.body.size()) return Reply{400, "out of order"};
      drive_bytes_ += req.body;
      if (end + 1 == total) return Reply{200, "{\"id\":\"" + file_id + "\"}"};
      return Reply{308, ""};
    });
  }
  std::string drive_bytes() const {
    std::lock_guard lock(mutex_);
    return drive_bytes_;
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
};

}  // namespace korvelle::testing
