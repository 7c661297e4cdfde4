#include "server.h"

#include "crypto.h"
#include "schedule.h"
#include "state.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

namespace devservice {
namespace {

using nlohmann::json;

constexpr const char* kAppVersion = "0.2.22";
// A JSON body beyond its limit is read and thrown away up to this many more
// bytes so that the 413 reaches the client; past it the connection is closed.
constexpr std::uint64_t kDrainLimit = 64ull << 20;
constexpr std::size_t kLogCapacity = 10000;

// An answer with an error status and {"error": message}.
struct ApiError : std::runtime_error {
  ApiError(int status, const std::string& message, httplib::Headers headers = {})
      : std::runtime_error(message), status(status), headers(std::move(headers)) {}
  int status;
  httplib::Headers headers;
};

// Thrown once the connection of the current request has been cut.
struct ConnectionCut {};

struct Fault {
  int id = 0;
  std::string kind;  // "fail", "cut" or "delay"
  std::string method;
  std::string path;
  std::regex pattern;
  int remaining = 1;  // 0: every matching request until cleared
  int hits = 0;
  int status = 500;
  json body;
  json headers = json::object();
  std::uint64_t afterBytes = 0;
  std::int64_t delayMs = 0;

  json describe() const {
    json j = {{"id", id}, {"kind", kind}, {"path", path}, {"method", method.empty() ? json(nullptr) : json(method)},
              {"remaining", remaining}, {"hits", hits}};
    if (kind == "fail") {
      j["status"] = status;
      j["body"] = body;
      j["headers"] = headers;
    }
    if (kind == "cut") j["afterBytes"] = afterBytes;
    if (kind == "delay") j["delayMs"] = delayMs;
    return j;
  }
};

std::uint16_t port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return 0;
}

// Shuts down the socket of the connection that carries `req`, found by its
// two port numbers. The server closes the descriptor itself when it notices.
void cut_connection(const httplib::Request& req) {
  long limit = sysconf(_SC_OPEN_MAX);
  if (limit <= 0 || limit > 65536) limit = 65536;
  for (int fd = 0; fd < limit; ++fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (port_of(local) != req.local_port) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (port_of(peer) != req.remote_port) continue;
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
}

bool is_loopback(const std::string& addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

std::optional<std::int64_t> parse_int(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return text[0] == '-' ? -v : v;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Fields of a JSON request body, with the error answers for missing fields
// and wrong types.
class Body {
 public:
  explicit Body(const json& j) : j_(j) {}

  bool has(const char* key) const { return j_.contains(key) && !j_[key].is_null(); }

  std::string text(const char* key) const {
    if (!j_.contains(key)) throw ApiError(400, std::string("Missing field `") + key + "`");
    const json& v = j_[key];
    if (!v.is_string()) throw ApiError(400, std::string("Field `") + key + "` must be a string");
    return v.get<std::string>();
  }

  std::string nonempty_text(const char* key) const {
    auto v = text(key);
    if (v.empty()) throw ApiError(400, std::string("Field `") + key + "` must not be empty");
    return v;
  }

  // Absent and null both read as none.
  std::optional<std::string> optional_text(const char* key) const {
    if (!has(key)) return std::nullopt;
    if (!j_[key].is_string()) throw ApiError(400, std::string("Field `") + key + "` must be a string or null");
    return j_[key].get<std::string>();
  }

  std::uint64_t count(const char* key) const {
    if (!j_.contains(key)) throw ApiError(400, std::string("Missing field `") + key + "`");
    const json& v = j_[key];
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
    throw ApiError(400, std::string("Field `") + key + "` must be a non-negative integer");
  }

 private:
  const json& j_;
};

}  // namespace

struct Service::Impl {
  Options opt;
  DataDir dir;
  httplib::Server svr;
  int port = 0;

  std::mutex mu;  // guards everything below
  State state;
  std::set<std::string> busyUploads;
  std::vector<Fault> faults;
  int nextFaultId = 1;
  std::deque<json> requestLog;
  std::uint64_t nextSeq = 1;

  // One request on its way through a handler.
  struct Exchange {
    Impl& impl;
    const httplib::Request& req;
    httplib::Response& res;
    const httplib::ContentReader* reader;
    std::optional<Fault> fault;
    std::uint64_t bodyBytes = 0;
    bool bodyConsumed = false;
    bool overLimit = false;
    json bodyKeys = json::array();

    // Stops reading and unwinds the handler; handle() closes the connection
    // once the handler has cleaned up, so a client that reconnects at once
    // finds the upload as it was before the cut request.
    [[noreturn]] void cut() { throw ConnectionCut{}; }

    // Streams the body to `sink`, at most `limit` bytes of it; the rest is
    // read and dropped (and `overLimit` set). A "cut" fault closes the
    // connection once its byte count has arrived.
    void read_body(const std::function<void(const char*, std::size_t)>& sink, std::uint64_t limit) {
      if (bodyConsumed) return;
      bodyConsumed = true;
      std::optional<std::uint64_t> cut_after;
      if (fault && fault->kind == "cut") cut_after = fault->afterBytes;
      if (cut_after && *cut_after == 0) cut();
      bool cut_now = false;
      bool drained_too_much = false;
      auto receive = [&](const char* data, std::size_t size) -> bool {
        std::size_t take = size;
        if (cut_after && bodyBytes + size >= *cut_after) {
          take = static_cast<std::size_t>(*cut_after - bodyBytes);
          cut_now = true;
        }
        std::size_t keep = take;
        if (bodyBytes + take > limit) {
          overLimit = true;
          keep = bodyBytes >= limit ? 0 : static_cast<std::size_t>(limit - bodyBytes);
        }
        if (keep > 0) sink(data, keep);
        bodyBytes += take;
        if (cut_now) return false;
        if (overLimit && bodyBytes > limit + kDrainLimit) {
          drained_too_much = true;
          return false;
        }
        return true;
      };
      bool ok = true;
      if (reader) {
        ok = (*reader)(receive);
      } else if (!req.body.empty()) {
        ok = receive(req.body.data(), req.body.size());
      }
      if (cut_now || cut_after || drained_too_much) cut();
      // A POST without Content-Length or chunked encoding has no body; the
      // reader reports that as a failure.
      bool bodyless = !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding");
      if (!ok && !(bodyless && bodyBytes == 0)) throw ApiError(400, "The request body could not be read");
    }

    // Reads what is left of the body, so that an answer sent early still
    // reaches a client that is busy sending.
    void drain() {
      read_body([](const char*, std::size_t) {}, UINT64_MAX);
    }

    json json_body() {
      std::string text;
      read_body([&](const char* d, std::size_t n) { text.append(d, n); }, impl.opt.maxJsonBytes);
      if (overLimit) {
        throw ApiError(413, "Request body is larger than " + std::to_string(impl.opt.maxJsonBytes) + " bytes");
      }
      if (text.empty()) throw ApiError(400, "Request body must be a JSON object");
      json parsed;
      try {
        parsed = json::parse(text);
      } catch (const json::parse_error& e) {
        // The parser's own message quotes the text around the error, which
        // may be a password; only the position is reported.
        throw ApiError(400, "Malformed JSON at byte " + std::to_string(e.byte));
      }
      if (!parsed.is_object()) throw ApiError(400, "Request body must be a JSON object");
      for (const auto& item : parsed.items()) bodyKeys.push_back(item.key());
      return parsed;
    }

    void reply(int status, const json& body) {
      res.status = status;
      res.set_content(body.dump(), "application/json");
    }

    std::string match(std::size_t i) const { return req.matches.size() > i ? req.matches[i].str() : ""; }
  };

  using Handler = std::function<void(Exchange&)>;

  explicit Impl(Options o) : opt(std::move(o)), dir{opt.dataDir} {}

  // ---- bookkeeping ------------------------------------------------------

  void save() { save_state(dir, state); }

  std::optional<Fault> take_fault(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!it->method.empty() && it->method != method) continue;
      if (!std::regex_search(path, it->pattern)) continue;
      ++it->hits;
      Fault taken = *it;
      if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
      return taken;
    }
    return std::nullopt;
  }

  void log_request(const Exchange& ex, int status, const char* outcome) {
    json entry = {{"method", ex.req.method},
                  {"path", ex.req.path},
                  {"status", status},
                  {"bodyKeys", ex.bodyKeys},
                  {"bodyBytes", ex.bodyBytes},
                  {"fault", ex.fault ? json(ex.fault->kind) : json(nullptr)},
                  {"outcome", outcome},
                  {"time", now_ms()}};
    if (ex.req.has_header("Content-Range")) entry["contentRange"] = ex.req.get_header_value("Content-Range");
    std::lock_guard lock(mu);
    entry["seq"] = nextSeq++;
    requestLog.push_back(std::move(entry));
    while (requestLog.size() > kLogCapacity) requestLog.pop_front();
  }

  // Runs one request: faults, the handler, errors as {"error": ...}, the
  // request log.
  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
              const Handler& handler, bool internal) {
    Exchange ex{*this, req, res, reader, std::nullopt};
    if (internal && !is_loopback(req.remote_addr)) {
      ex.drain();
      ex.reply(403, {{"error", "Control and inspection endpoints answer on loopback only"}});
      return;
    }
    if (!internal) ex.fault = take_fault(req.method, req.path);
    const char* outcome = "answered";
    try {
      try {
        if (ex.fault && ex.fault->kind == "fail") {
          ex.drain();
          res.status = ex.fault->status;
          for (const auto& [name, value] : ex.fault->headers.items()) {
            res.set_header(name, value.is_string() ? value.get<std::string>() : value.dump());
          }
          if (ex.fault->body.is_string()) {
            res.set_content(ex.fault->body.get<std::string>(), "text/plain");
          } else if (!ex.fault->body.is_null()) {
            res.set_content(ex.fault->body.dump(), "application/json");
          }
          outcome = "injected";
        } else {
          handler(ex);
          ex.drain();
          if (res.status == -1) res.status = 200;
        }
      } catch (const ApiError& e) {
        ex.drain();
        for (const auto& [name, value] : e.headers) res.set_header(name, value);
        ex.reply(e.status, {{"error", e.what()}});
        outcome = "rejected";
      } catch (const ConnectionCut&) {
        throw;
      } catch (const std::exception& e) {
        ex.drain();
        ex.reply(500, {{"error", std::string("Internal error: ") + e.what()}});
        outcome = "failed";
      }
    } catch (const ConnectionCut&) {
      res.status = 500;
      if (!internal) log_request(ex, 0, "cut");
      cut_connection(req);
      return;
    }
    if (ex.fault && ex.fault->kind == "delay") {
      std::this_thread::sleep_for(std::chrono::milliseconds(ex.fault->delayMs));
    }
    if (!internal) log_request(ex, res.status, outcome);
  }

  void route(const std::string& method, const std::string& pattern, Handler handler, bool internal = false) {
    auto plain = [this, handler, internal](const httplib::Request& req, httplib::Response& res) {
      handle(req, res, nullptr, handler, internal);
    };
    auto streamed = [this, handler, internal](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& reader) {
      handle(req, res, &reader, handler, internal);
    };
    if (method == "GET") {
      svr.Get(pattern, plain);
    } else if (method == "POST") {
      svr.Post(pattern, plain);
      svr.Post(pattern, streamed);
    } else if (method == "PUT") {
      svr.Put(pattern, plain);
      svr.Put(pattern, streamed);
    } else if (method == "PATCH") {
      svr.Patch(pattern, plain);
      svr.Patch(pattern, streamed);
    } else if (method == "DELETE") {
      svr.Delete(pattern, plain);
      svr.Delete(pattern, streamed);
    }
  }

  // ---- auth -------------------------------------------------------------

  json issue_tokens(const std::string& email) {
    std::string access = crypto::new_token();
    std::string refresh = crypto::new_token();
    auto now = now_ms();
    auto expires = now + opt.tokenLifetimeSeconds * 1000;
    state.accessTokens[crypto::sha256_hex(access)] = AccessToken{email, expires};
    state.refreshTokens[crypto::sha256_hex(refresh)] = RefreshToken{email, now, std::nullopt};
    return {{"accessToken", access}, {"refreshToken", refresh}, {"expiresAt", expires / 1000}};
  }

  // The account behind the request's bearer token. Caller holds `mu`.
  Account& authenticate(const httplib::Request& req) {
    std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (header.empty()) throw ApiError(401, "Missing bearer token.");
    if (!header.starts_with(kBearer) || header.size() == kBearer.size()) {
      throw ApiError(401, "Authorization must be a bearer token.");
    }
    auto it = state.accessTokens.find(crypto::sha256_hex(header.substr(kBearer.size())));
    if (it == state.accessTokens.end()) throw ApiError(401, "Invalid access token.");
    if (it->second.expiresAtMs <= now_ms()) throw ApiError(401, "Access token expired.");
    Account* account = state.find_account(it->second.email);
    if (!account) throw ApiError(401, "The account of this token no longer exists.");
    return *account;
  }

  // The client's local day and time from the X-Client-* headers; the
  // agency's fixed offset when the account's shifts follow the agency's
  // time zone; the server's clock when the headers are absent.
  schedule::LocalClock local_clock(const httplib::Request& req, const Account& account) {
    auto header_int = [&](const char* name) -> std::optional<std::int64_t> {
      if (!req.has_header(name)) return std::nullopt;
      auto v = parse_int(req.get_header_value(name));
      if (!v) throw ApiError(400, std::string("Header ") + name + " must be an integer");
      return v;
    };
    std::optional<std::string> date;
    if (req.has_header("X-Client-Local-Date")) {
      date = req.get_header_value("X-Client-Local-Date");
      if (!schedule::valid_date(*date)) throw ApiError(400, "Header X-Client-Local-Date must be a date YYYY-MM-DD");
    }
    auto minutes = header_int("X-Client-Local-Minutes");
    if (minutes && (*minutes < 0 || *minutes > 1439)) {
      throw ApiError(400, "Header X-Client-Local-Minutes must be between 0 and 1439");
    }
    auto offset = header_int("X-Client-Timezone-Offset");
    if (offset && (*offset < -1440 || *offset > 1440)) {
      throw ApiError(400, "Header X-Client-Timezone-Offset must be between -1440 and 1440");
    }

    const json& sched = account.data.contains("schedule") ? account.data["schedule"] : json();
    bool agency = sched.is_object() && sched.value("useAgencyTimezone", false);
    if (!agency && date && minutes) return {*date, static_cast<int>(*minutes)};

    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (agency) {
      now += static_cast<std::time_t>(sched.value("utcOffsetMinutes", 0)) * 60;
      gmtime_r(&now, &tm);
    } else if (offset) {
      now -= static_cast<std::time_t>(*offset) * 60;
      gmtime_r(&now, &tm);
    } else {
      localtime_r(&now, &tm);
    }
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return {buf, tm.tm_hour * 60 + tm.tm_min};
  }

  long long used_seconds(const std::string& email, const std::string& date) {
    long long used = 0;
    for (const auto& r : state.recordings) {
      if (r.email != email || r.status == "cancelled") continue;
      if (!r.startedAt || !r.startedAt->starts_with(date)) continue;
      used += static_cast<long long>(r.durationSeconds);
    }
    return used;
  }

  json view_for(const httplib::Request& req, Account& account, schedule::LocalClock* clock_out = nullptr) {
    auto clock = local_clock(req, account);
    if (clock_out) *clock_out = clock;
    json data = account.data;
    data["email"] = account.email;
    return schedule::account_view(data, clock, used_seconds(account.email, clock.date));
  }

  Recording& own_recording(const Account& account, const std::string& id) {
    Recording* r = state.find_recording(id);
    if (!r || r->email != account.email) throw ApiError(404, "Unknown recording `" + id + "`");
    return *r;
  }

  std::string new_recording_id() { return "rec_" + crypto::random_hex(10); }

  json recording_ref(const Recording& r) {
    return {{"id", r.id}, {"status", r.status}, {"shiftId", r.shiftId}, {"sessionRecordingId", r.sessionRecordingId},
            {"segmentIndex", r.segmentIndex}};
  }

  bool upload_expired(const UploadSession& s) const { return s.expiresAtMs <= now_ms(); }

  std::string upload_url(const std::string& session_id) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/upload/drive/v3/files?uploadType=resumable&upload_id=" +
           session_id;
  }

  json drive_file_json(const DriveFile& f) {
    return {{"kind", "drive#file"}, {"id", f.id}, {"name", f.name}, {"mimeType", f.mimeType}, {"size", f.size}};
  }

  // ---- page endpoints ---------------------------------------------------

  void login(Exchange& ex) {
    auto body = ex.json_body();
    Body b(body);
    auto email = b.nonempty_text("email");
    auto password = b.text("password");
    std::lock_guard lock(mu);
    Account* account = state.find_account(email);
    if (!account || !crypto::verify_password(password, account->passwordHash)) {
      throw ApiError(401, "Invalid email or password.");
    }
    json answer = issue_tokens(account->email);
    const json& profile = account->data["profile"];
    answer["user"] = {{"id", account->data.value("userId", "")}, {"email", account->email}};
    answer["profile"] = {{"id", profile.value("id", "")},
                         {"email", profile.value("email", account->email)},
                         {"firstName", profile.value("firstName", "")},
                         {"lastName", profile.value("lastName", "")}};
    save();
    ex.reply(200, answer);
  }

  void refresh(Exchange& ex) {
    auto body = ex.json_body();
    auto token = Body(body).nonempty_text("refreshToken");
    std::lock_guard lock(mu);
    auto it = state.refreshTokens.find(crypto::sha256_hex(token));
    if (it == state.refreshTokens.end()) throw ApiError(401, "Invalid refresh token.");
    auto now = now_ms();
    if (it->second.rotatedAtMs && now - *it->second.rotatedAtMs > opt.refreshReuseSeconds * 1000) {
      throw ApiError(401, "Refresh token was already used.");
    }
    if (!state.find_account(it->second.email)) throw ApiError(401, "The account of this token no longer exists.");
    if (!it->second.rotatedAtMs) it->second.rotatedAtMs = now;
    json answer = issue_tokens(it->second.email);
    save();
    ex.reply(200, answer);
  }

  void recording_preset(Exchange& ex) {
    std::lock_guard lock(mu);
    Account& account = authenticate(ex.req);
    json view = view_for(ex.req, account);
    const json& settings = account.data.contains("recording") ? account.data["recording"] : json::object();
    ex.reply(200, {{"quality", view["recording"]["quality"]},
                   {"preset", view["recording"]["preset"]},
                   {"allowIdleRecording", view["recording"]["allowIdleRecording"]},
                   {"version", settings.is_object() ? settings.value("presetVersion", json("1")) : json("1")}});
  }

  void me(Exchange& ex) {
    std::lock_guard lock(mu);
    Account& account = authenticate(ex.req);
    ex.reply(200, view_for(ex.req, account));
  }

  void session_start(Exchange& ex) {
    auto body = ex.json_body();
    Body b(body);
    auto shift_id = b.optional_text("shiftId");
    auto started_at = b.nonempty_text("startedAt");
    std::lock_guard lock(mu);
    Account& account = authenticate(ex.req);
    schedule::LocalClock clock;
    json view = view_for(ex.req, account, &clock);
    const json& shift = view["shift"];
    if (shift_id) {
      const json& todays = shift["shifts"];
      bool known = std::any_of(todays.begin(), todays.end(), [&](const json& s) { return s["id"] == *shift_id; });
      if (!known) throw ApiError(400, "Unknown shift `" + *shift_id + "` for " + clock.date);
    } else if (shift["activeShift"].is_object()) {
      shift_id = shift["activeShift"]["id"].get<std::string>();
    }
    if (!view["recording"]["allowed"].get<bool>()) {
      throw ApiError(403, view["recording"]["message"].is_string() ? view["recording"]["message"].get<std::string>()
                                                                   : "Recording is not allowed now.");
    }
    for (const auto& r : state.recordings) {
      if (r.email == account.email && r.kind == "session" && r.status == "open") {
        throw ApiError(409, "A recording session is still open for this account (" + r.id +
                                "). End it before starting another.");
      }
    }
    Recording r;
    r.id = new_recording_id();
    r.email = account.email;
    r.kind = "session";
    r.status = "open";
    r.shiftId = shift_id;
    r.startedAt = started_at;
    r.createdAtMs = now_ms();
    state.recordings.push_back(r);
    save();
    ex.reply(200, {{"recording", {{"id", r.id}, {"shiftId", r.shiftId}, {"status", r.status}, {"startedAt", started_at}}},
                   {"maxRecordSeconds", schedule::max_record_seconds(view, clock)},
                   {"quota", view["quota"]}});
  }

  void session_end(Exchange& ex) {
    auto body = ex.json_body();
    Body b(body);
    auto id = b.nonempty_text("recordingId");
    auto mode = b.text("mode");
    if (mode != "release" && mode != "cancel") throw ApiError(400, "Field `mode` must be \"release\" or \"cancel\"");
    std::lock_guard lock(mu);
    Account& account = authenticate(ex.req);
    Recording& r = own_recording(account, id);
    if (r.kind != "session") throw ApiError(400, "Recording `" + id + "` is not a recording session");
    if (r.status == "open") {
      bool has_segments = r.desktopJobId.has_value() ||
                          std::any_of(state.recordings.begin(), state.recordings.end(),
                                      [&](const Recording& o) { return o.sessionRecordingId == r.id; });
      r.status = mode == "cancel" && !has_segments ? "cancelled" : "released";
      save();
    }
    ex.reply(200, {{"ok", true}, {"recording", {{"id", r.id}, {"status", r.status}}}});
  }

  void update(Exchange& ex) {
    if (!ex.req.has_param("platform")) throw ApiError(400, "Missing query parameter `platform`");
    auto platform = ex.req.get_param_value("platform");
    if (platform != "mac" && platform != "windows") throw ApiError(400, "Unknown platform `" + platform + "`");
    std::lock_guard lock(mu);
    json info = {{"version", kAppVersion},
                 {"downloadUrl", "https://downloads.korvelle.test/korvelle-latest-" + platform +
                                     (platform == "mac" ? ".dmg" : ".exe")},
                 {"forceUpdate", false},
                 {"releaseNotes", ""}};
    if (state.update.contains(platform) && state.update[platform].is_object()) info.update(state.update[platform]);
    ex.reply(200, info);
  }

  // ---- native endpoints -------------------------------------------------

  void register_segment(Exchange& ex) {
    auto body = ex.json_body();
    Body b(body);
    auto job_id = b.nonempty_text("desktopJobId");
    auto duration = b.count("durationSeconds");
    auto ended_at = b.text("endedAt");
    auto size = b.count("fileSizeBytes");
    auto index = b.count("segmentIndex");
    if (index > 0xffffffffull) throw ApiError(400, "Field `segmentIndex` is out of range");
    auto session_id = b.optional_text("sessionRecordingId");
    auto shift_id = b.optional_text("shiftId");
    auto started_at = b.text("startedAt");
    std::lock_guard lock(mu);
    Account& account = authenticate(ex.req);

    auto fill = [&](Recording& r) {
      r.desktopJobId = job_id;
      r.segmentIndex = static_cast<std::uint32_t>(index);
      r.durationSeconds = duration;
      r.endedAt = ended_at;
      r.fileSizeBytes = size;
      r.startedAt = started_at;
      if (shift_id) r.shiftId = shift_id;
    };

    // The same job registered again answers the same recording.
    for (auto& r : state.recordings) {
      if (r.email == account.email && r.desktopJobId == job_id) {
        fill(r);
        save();
        ex.reply(200, {{"recording", recording_ref(r)}});
        return;
      }
    }

    Recording* session = nullptr;
    if (session_id) {
      session = &own_recording(account, *session_id);
      if (index == 0 && session->kind == "session" && !session->desktopJobId) {
        // The first segment is stored under the session's own recording.
        fill(*session);
        if (session->status == "cancelled") session->status = "released";
        save();
        ex.reply(200, {{"recording", recording_ref(*session)}});
        return;
      }
    } else {
      // Later segments belong to the account's latest recording session.
      for (auto& r : state.recordings) {
        if (r.email == account.email && r.kind == "session" && (!session || r.createdAtMs >= session->createdAtMs)) {
          session = &r;
        }
      }
    }
    Recording r;
    r.id = new_recording_id();
    r.email = account.email;
    r.kind = "segment";
    r.status = "registered";
    if (session) {
      r.sessionRecordingId = session->id;
      r.shiftId = session->shiftId;
    }
    r.createdAtMs = now_ms();
    fill(r);
    state.recordings.push_back(r);
    save();
    ex.reply(200, {{"recording", recording_ref(r)}});
  }

  void create_recording(Exchange& ex) {
    auto body = ex.json_body();
    Body b(body);
    auto job_id = b.nonempty_text("desktopJobId");
    auto duration = b.count("durationSeconds");
    auto ended_at = b.text("endedAt");
    auto size = b.count("fileSizeBytes");
    auto shift_id = b.optional_text("shiftId");
    auto started_at = b.text("startedAt");
    auto title = b.text("title");
    std::lock_guard lock(mu);
    Account& account = authenticate(ex.req);
    for (auto& r : state.recordings) {
      if (r.email == account.email && r.desktopJobId == job_id) {
        ex.reply(200, {{"recording", recording_ref(r)}});
        return;
      }
    }
    Recording r;
    r.id = new_recording_id();
    r.email = account.email;
    r.kind = "upload";
    r.status = "registered";
    r.desktopJobId = job_id;
    r.durationSeconds = duration;
    r.endedAt = ended_at;
    r.fileSizeBytes = size;
    r.shiftId = shift_id;
    r.startedAt = started_at;
    r.title = title;
    r.createdAtMs = now_ms();
    state.recordings.push_back(r);
    save();
    ex.reply(200, {{"recording", recording_ref(r)}});
  }

  void stage(Exchange& ex) {
    auto body = ex.json_body();
    Body b(body);
    auto duration = b.count("durationSeconds");
    auto ended_at = b.text("endedAt");
    auto size = b.count("fileSizeBytes");
    std::lock_guard lock(mu);
    Account& account = authenticate(ex.req);
    Recording& r = own_recording(account, ex.match(1));
    r.durationSeconds = duration;
    r.endedAt = ended_at;
    r.fileSizeBytes = size;
    ++r.stageCount;
    save();
    ex.reply(200, {{"ok", true}, {"recording", recording_ref(r)}});
  }

  void verify_upload(Exchange& ex) {
    std::lock_guard lock(mu);
    Account& account = authenticate(ex.req);
    Recording& r = own_recording(account, ex.match(1));
    DriveFile* file = r.driveFileId ? state.find_drive_file(*r.driveFileId) : nullptr;
    bool stored = file && (r.fileSizeBytes == 0 || file->size == r.fileSizeBytes);
    ex.reply(200, {{"needsUpload", !r.finalized && !stored},
                   {"needsFinalize", !r.finalized},
                   {"driveFileId", stored || r.finalized ? json(r.driveFileId) : json(nullptr)}});
  }

  void upload_session(Exchange& ex) {
    auto body = ex.json_body();
    Body b(body);
    auto file_name = b.nonempty_text("fileName");
    auto size = b.count("fileSize");
    auto mime = b.nonempty_text("mimeType");
    std::lock_guard lock(mu);
    Account& account = authenticate(ex.req);
    Recording& r = own_recording(account, ex.match(1));
    const json& drive = account.data.contains("drive") ? account.data["drive"] : json::object();
    if (!drive.is_object() || !drive.value("connected", false)) {
      throw ApiError(409, "Google Drive is not connected for this account.");
    }
    if (drive.value("storageFull", false)) throw ApiError(409, "Google Drive storage is full.");
    if (r.fileSizeBytes == 0) r.fileSizeBytes = size;
    UploadSession s;
    s.id = crypto::random_hex(16);
    s.recordingId = r.id;
    s.email = account.email;
    s.fileName = file_name;
    s.mimeType = mime;
    s.declaredSize = size;
    s.createdAtMs = now_ms();
    s.expiresAtMs = s.createdAtMs + opt.uploadSessionLifetimeSeconds * 1000;
    std::ofstream(dir.upload_part(s.id), std::ios::binary | std::ios::trunc);
    state.uploadSessions.push_back(s);
    save();
    ex.reply(200, {{"uploadUrl", upload_url(s.id)}});
  }

  void finalize(Exchange& ex) {
    auto body = ex.json_body();
    Body b(body);
    auto file_id = b.nonempty_text("driveFileId");
    auto duration = b.count("durationSeconds");
    auto size = b.count("fileSizeBytes");
    std::lock_guard lock(mu);
    Account& account = authenticate(ex.req);
    Recording& r = own_recording(account, ex.match(1));
    DriveFile* file = state.find_drive_file(file_id);
    if (!file) throw ApiError(409, "Drive file `" + file_id + "` does not exist.");
    if (file->recordingId != r.id) throw ApiError(409, "Drive file `" + file_id + "` belongs to another recording.");
    if (file->size != size) {
      throw ApiError(409, "Drive file `" + file_id + "` holds " + std::to_string(file->size) + " bytes, not " +
                              std::to_string(size) + ".");
    }
    if (r.finalized && r.driveFileId != file_id) throw ApiError(409, "Recording `" + r.id + "` is already finalized.");
    if (!r.finalized) {
      r.finalized = true;
      r.finalizedAtMs = now_ms();
      r.driveFileId = file_id;
      r.durationSeconds = duration;
      r.fileSizeBytes = size;
      save();
    }
    ex.reply(200, {{"ok", true}, {"recording", {{"id", r.id}, {"finalized", true}, {"driveFileId", r.driveFileId}}}});
  }

  // ---- Drive resumable upload -------------------------------------------

  void drive_put(Exchange& ex) {
    const std::string id = ex.req.get_param_value("upload_id");
    enum class Mode { Whole, Query, Chunk } mode = Mode::Whole;
    std::uint64_t first = 0, last = 0, total = 0;
    if (ex.req.has_header("Content-Range")) {
      static const std::regex chunk_re(R"(^bytes (\d{1,19})-(\d{1,19})/(\d{1,19})$)");
      static const std::regex query_re(R"(^bytes \*/(\d{1,19}|\*)$)");
      std::string range = ex.req.get_header_value("Content-Range");
      std::smatch m;
      if (std::regex_match(range, m, chunk_re)) {
        mode = Mode::Chunk;
        first = *parse_u64(m[1].str());
        last = *parse_u64(m[2].str());
        total = *parse_u64(m[3].str());
        if (first > last || last >= total) throw ApiError(400, "Content-Range " + range + " is not a valid range");
      } else if (std::regex_match(range, m, query_re)) {
        mode = Mode::Query;
      } else {
        throw ApiError(400, "Malformed Content-Range header: " + range);
      }
    }

    std::unique_lock lock(mu);
    UploadSession* s = state.find_upload_session(id);
    if (!s) throw ApiError(404, "Upload session not found");
    if (s->driveFileId) {
      // A finished upload answers its file again, as Drive does.
      DriveFile* f = state.find_drive_file(*s->driveFileId);
      if (f) {
        ex.reply(200, drive_file_json(*f));
        return;
      }
    }
    if (upload_expired(*s)) throw ApiError(410, "Upload session expired");
    if (busyUploads.count(id)) throw ApiError(409, "Another request is writing to this upload session");
    auto received_range = [](std::uint64_t received) {
      httplib::Headers h;
      if (received > 0) h.emplace("Range", "bytes=0-" + std::to_string(received - 1));
      return h;
    };
    if (mode == Mode::Query) {
      for (const auto& [k, v] : received_range(s->received)) ex.res.set_header(k, v);
      ex.res.status = 308;
      return;
    }
    if (mode == Mode::Chunk) {
      if (s->declaredSize != 0 && total != s->declaredSize) {
        throw ApiError(400, "Content-Range total " + std::to_string(total) + " differs from the declared size " +
                                std::to_string(s->declaredSize));
      }
      if (first != s->received) {
        throw ApiError(400, "Chunk starts at byte " + std::to_string(first) + " but the upload expects byte " +
                                std::to_string(s->received),
                       received_range(s->received));
      }
      if (ex.req.has_header("Content-Length")) {
        auto length = parse_u64(ex.req.get_header_value("Content-Length"));
        if (!length || *length != last - first + 1) {
          throw ApiError(400, "Content-Length does not match Content-Range");
        }
      }
    }
    const std::uint64_t declared = s->declaredSize;
    const std::uint64_t start = mode == Mode::Chunk ? first : 0;
    const std::uint64_t previous = s->received;
    busyUploads.insert(id);
    lock.unlock();
    struct Release {
      Impl& impl;
      std::string id;
      ~Release() {
        std::lock_guard l(impl.mu);
        impl.busyUploads.erase(id);
      }
    } release{*this, id};

    // A whole-file upload goes to a file of its own, so that bytes already
    // received stay intact if it fails.
    const auto part = dir.upload_part(id);
    auto target = part;
    if (mode == Mode::Whole) target += ".whole";
    std::FILE* out = std::fopen(target.c_str(), mode == Mode::Whole ? "wb" : "r+b");
    if (!out) throw std::runtime_error("cannot open " + target.string());
    std::setvbuf(out, nullptr, _IOFBF, 1 << 20);
    std::uint64_t written = 0;
    bool write_failed = false;
    auto rollback = [&] {
      if (out) std::fclose(out);
      out = nullptr;
      std::error_code ec;
      if (mode == Mode::Whole) {
        std::filesystem::remove(target, ec);
      } else {
        std::filesystem::resize_file(part, previous, ec);
      }
    };
    try {
      if (fseeko(out, static_cast<off_t>(start), SEEK_SET) != 0) throw std::runtime_error("cannot seek in upload");
      std::uint64_t limit = mode == Mode::Chunk ? last - first + 1 : (declared ? declared : UINT64_MAX);
      ex.read_body(
          [&](const char* data, std::size_t size) {
            if (write_failed) return;
            if (std::fwrite(data, 1, size, out) != size) write_failed = true;
            written += size;
          },
          limit);
      if (std::fflush(out) != 0) write_failed = true;
    } catch (...) {
      rollback();
      throw;
    }
    std::fclose(out);
    out = nullptr;
    if (write_failed) {
      rollback();
      throw std::runtime_error("cannot write upload data to disk");
    }
    if (mode == Mode::Chunk && (ex.overLimit || written != last - first + 1)) {
      rollback();
      throw ApiError(400, "Chunk holds " + std::to_string(ex.bodyBytes) + " bytes but Content-Range announces " +
                              std::to_string(last - first + 1));
    }
    if (mode == Mode::Whole) {
      if (written == 0 || ex.overLimit || (declared != 0 && written != declared)) {
        rollback();
        if (written == 0) throw ApiError(400, "Upload body is empty");
        throw ApiError(400, "Upload holds " + std::to_string(ex.bodyBytes) + " bytes but the session expects " +
                                std::to_string(declared));
      }
      std::filesystem::rename(target, part);
      total = written;
    }

    const std::uint64_t received = start + written;
    if (received == total) {
      // The file is complete: hash it (before taking the lock, it may be
      // large) and move it among the Drive files.
      std::string sha = crypto::sha256_file_hex(part);
      std::string file_id = "1" + crypto::random_hex(16);
      std::filesystem::rename(part, dir.drive_file(file_id));
      std::lock_guard l(mu);
      UploadSession* session = state.find_upload_session(id);
      if (!session) throw std::runtime_error("upload session vanished");
      DriveFile f;
      f.id = file_id;
      f.name = session->fileName;
      f.mimeType = session->mimeType;
      f.size = total;
      f.sha256 = sha;
      f.recordingId = session->recordingId;
      f.uploadSessionId = session->id;
      f.createdAtMs = now_ms();
      session->received = total;
      session->declaredSize = total;
      session->driveFileId = file_id;
      if (Recording* r = state.find_recording(session->recordingId); r && !r->finalized) r->driveFileId = file_id;
      state.driveFiles.push_back(f);
      save();
      ex.reply(200, drive_file_json(f));
      return;
    }
    std::lock_guard l(mu);
    UploadSession* session = state.find_upload_session(id);
    if (!session) throw std::runtime_error("upload session vanished");
    session->received = received;
    if (session->declaredSize == 0) session->declaredSize = total;
    save();
    for (const auto& [k, v] : received_range(received)) ex.res.set_header(k, v);
    ex.res.status = 308;
  }

  // ---- control ----------------------------------------------------------

  void add_fault(Exchange& ex) {
    auto body = ex.json_body();
    Body b(body);
    Fault f;
    f.kind = b.text("kind");
    if (f.kind != "fail" && f.kind != "cut" && f.kind != "delay") {
      throw ApiError(400, "Field `kind` must be \"fail\", \"cut\" or \"delay\"");
    }
    f.path = b.nonempty_text("path");
    try {
      f.pattern = std::regex(f.path, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
      throw ApiError(400, "Field `path` is not a valid regular expression");
    }
    f.method = b.optional_text("method").value_or("");
    if (b.has("count")) {
      auto count = b.count("count");
      if (count > 1000000) throw ApiError(400, "Field `count` is too large");
      f.remaining = static_cast<int>(count);
    }
    if (f.kind == "fail") {
      if (b.has("status")) {
        auto status = b.count("status");
        if (status < 100 || status > 599) throw ApiError(400, "Field `status` must be an HTTP status");
        f.status = static_cast<int>(status);
      }
      f.body = body.contains("body") ? body["body"] : json{{"error", "Injected failure"}};
      if (body.contains("headers")) {
        if (!body["headers"].is_object()) throw ApiError(400, "Field `headers` must be an object");
        f.headers = body["headers"];
      }
    } else if (f.kind == "cut") {
      f.afterBytes = b.has("afterBytes") ? b.count("afterBytes") : 0;
    } else {
      auto delay = b.count("delayMs");
      if (delay > 600000) throw ApiError(400, "Field `delayMs` must be at most 600000");
      f.delayMs = static_cast<std::int64_t>(delay);
    }
    std::lock_guard lock(mu);
    f.id = nextFaultId++;
    faults.push_back(f);
    ex.reply(200, f.describe());
  }

  void list_faults(Exchange& ex) {
    std::lock_guard lock(mu);
    json out = json::array();
    for (const auto& f : faults) out.push_back(f.describe());
    ex.reply(200, {{"faults", out}});
  }

  void clear_faults(Exchange& ex) {
    std::lock_guard lock(mu);
    auto n = faults.size();
    faults.clear();
    ex.reply(200, {{"cleared", n}});
  }

  void expire_upload_sessions(Exchange& ex) {
    std::lock_guard lock(mu);
    int n = 0;
    auto now = now_ms();
    for (auto& s : state.uploadSessions) {
      if (s.driveFileId || s.expiresAtMs <= now) continue;
      s.expiresAtMs = now;
      ++n;
    }
    save();
    ex.reply(200, {{"expired", n}});
  }

  void expire_access_tokens(Exchange& ex) {
    std::lock_guard lock(mu);
    int n = 0;
    auto now = now_ms();
    for (auto& [hash, t] : state.accessTokens) {
      if (t.expiresAtMs <= now) continue;
      t.expiresAtMs = now;
      ++n;
    }
    save();
    ex.reply(200, {{"expired", n}});
  }

  void close_sessions(Exchange& ex) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& r : state.recordings) {
      if (r.kind == "session" && r.status == "open") {
        r.status = "released";
        ++n;
      }
    }
    save();
    ex.reply(200, {{"closed", n}});
  }

  json account_json(const Account& a) {
    json j = a.data;
    j["email"] = a.email;
    return j;
  }

  void patch_account(Exchange& ex) {
    auto body = ex.json_body();
    Body b(body);
    auto email = b.nonempty_text("email");
    if (!body.contains("patch") || !body["patch"].is_object()) throw ApiError(400, "Field `patch` must be an object");
    json patch = body["patch"];
    for (const char* key : {"email", "password", "passwordHash"}) {
      if (patch.contains(key)) throw ApiError(400, std::string("Field `patch.") + key + "` cannot be changed here");
    }
    std::lock_guard lock(mu);
    Account* account = state.find_account(email);
    if (!account) throw ApiError(404, "Unknown account `" + email + "`");
    account->data.merge_patch(patch);
    save();
    ex.reply(200, account_json(*account));
  }

  void set_update(Exchange& ex) {
    auto body = ex.json_body();
    Body b(body);
    auto platform = b.optional_text("platform");
    if (platform && *platform != "mac" && *platform != "windows") throw ApiError(400, "Unknown platform `" + *platform + "`");
    json info = body;
    info.erase("platform");
    std::lock_guard lock(mu);
    for (const char* p : {"mac", "windows"}) {
      if (platform && *platform != p) continue;
      if (!state.update.contains(p) || !state.update[p].is_object()) state.update[p] = json::object();
      state.update[p].merge_patch(info);
    }
    save();
    ex.reply(200, {{"update", state.update}});
  }

  // ---- inspection -------------------------------------------------------

  void inspect_requests(Exchange& ex) {
    std::uint64_t since = 0;
    if (ex.req.has_param("since")) {
      auto v = parse_u64(ex.req.get_param_value("since"));
      if (!v) throw ApiError(400, "Query parameter `since` must be a number");
      since = *v;
    }
    std::lock_guard lock(mu);
    json out = json::array();
    for (const auto& e : requestLog) {
      if (e["seq"].get<std::uint64_t>() > since) out.push_back(e);
    }
    ex.reply(200, {{"requests", out}});
  }

  void clear_requests(Exchange& ex) {
    std::lock_guard lock(mu);
    auto n = requestLog.size();
    requestLog.clear();
    ex.reply(200, {{"cleared", n}});
  }

  void inspect_recordings(Exchange& ex) {
    std::lock_guard lock(mu);
    json out = json::array();
    for (const auto& r : state.recordings) {
      json j = r;
      j.erase("email");
      j["account"] = r.email;
      if (r.kind == "session") {
        json segments = json::array();
        for (const auto& o : state.recordings) {
          bool own_first = o.id == r.id && o.segmentIndex;
          if (!own_first && o.sessionRecordingId != r.id) continue;
          segments.push_back({{"recordingId", o.id},
                              {"segmentIndex", o.segmentIndex},
                              {"desktopJobId", o.desktopJobId},
                              {"durationSeconds", o.durationSeconds},
                              {"fileSizeBytes", o.fileSizeBytes},
                              {"driveFileId", o.driveFileId},
                              {"finalized", o.finalized}});
        }
        j["segments"] = segments;
      }
      out.push_back(std::move(j));
    }
    ex.reply(200, {{"recordings", out}});
  }

  void inspect_drive(Exchange& ex) {
    std::lock_guard lock(mu);
    json files = json::array();
    for (const auto& f : state.driveFiles) {
      json j = f;
      j["path"] = dir.drive_file(f.id).string();
      files.push_back(std::move(j));
    }
    json sessions = json::array();
    auto now = now_ms();
    for (const auto& s : state.uploadSessions) {
      sessions.push_back({{"id", s.id},
                          {"recordingId", s.recordingId},
                          {"fileName", s.fileName},
                          {"mimeType", s.mimeType},
                          {"declaredSize", s.declaredSize},
                          {"received", s.received},
                          {"complete", s.driveFileId.has_value()},
                          {"driveFileId", s.driveFileId},
                          {"expired", !s.driveFileId && s.expiresAtMs <= now},
                          {"busy", busyUploads.count(s.id) > 0},
                          {"createdAtMs", s.createdAtMs}});
    }
    ex.reply(200, {{"files", files}, {"uploadSessions", sessions}});
  }

  void inspect_accounts(Exchange& ex) {
    std::lock_guard lock(mu);
    json out = json::array();
    for (const auto& a : state.accounts) out.push_back(account_json(a));
    ex.reply(200, {{"accounts", out}});
  }

  // ---- wiring -----------------------------------------------------------

  void install_routes() {
    auto bind = [this](void (Impl::*fn)(Exchange&)) { return [this, fn](Exchange& ex) { (this->*fn)(ex); }; };
    route("POST", "/api/desktop/auth/login", bind(&Impl::login));
    route("POST", "/api/desktop/auth/refresh", bind(&Impl::refresh));
    route("GET", "/api/desktop/recording-preset", bind(&Impl::recording_preset));
    route("GET", "/api/desktop/me", bind(&Impl::me));
    route("POST", "/api/desktop/recordings/session-start", bind(&Impl::session_start));
    route("POST", "/api/desktop/recordings/session-end", bind(&Impl::session_end));
    route("GET", "/api/desktop/update", bind(&Impl::update));
    route("POST", "/api/desktop/recordings/register-segment", bind(&Impl::register_segment));
    route("POST", "/api/desktop/recordings", bind(&Impl::create_recording));
    route("POST", "/api/desktop/recordings/([^/]+)/stage", bind(&Impl::stage));
    route("GET", "/api/desktop/recordings/([^/]+)/verify-upload", bind(&Impl::verify_upload));
    route("POST", "/api/desktop/recordings/([^/]+)/upload-session", bind(&Impl::upload_session));
    route("POST", "/api/desktop/recordings/([^/]+)/finalize", bind(&Impl::finalize));
    route("PUT", "/upload/drive/v3/files", bind(&Impl::drive_put));

    route("POST", "/__control/faults", bind(&Impl::add_fault), true);
    route("GET", "/__control/faults", bind(&Impl::list_faults), true);
    route("DELETE", "/__control/faults", bind(&Impl::clear_faults), true);
    route("POST", "/__control/expire-upload-sessions", bind(&Impl::expire_upload_sessions), true);
    route("POST", "/__control/expire-access-tokens", bind(&Impl::expire_access_tokens), true);
    route("POST", "/__control/close-sessions", bind(&Impl::close_sessions), true);
    route("POST", "/__control/account", bind(&Impl::patch_account), true);
    route("POST", "/__control/update", bind(&Impl::set_update), true);
    route("POST", "/__control/shutdown",
          [this](Exchange& ex) {
            ex.reply(200, {{"ok", true}});
            svr.stop();
          },
          true);
    route("GET", "/__inspect/requests", bind(&Impl::inspect_requests), true);
    route("DELETE", "/__inspect/requests", bind(&Impl::clear_requests), true);
    route("GET", "/__inspect/recordings", bind(&Impl::inspect_recordings), true);
    route("GET", "/__inspect/drive", bind(&Impl::inspect_drive), true);
    route("GET", "/__inspect/accounts", bind(&Impl::inspect_accounts), true);

    // Everything else: a JSON 404, still counted in the request log.
    auto unknown = [](Exchange& ex) {
      throw ApiError(404, "No endpoint " + ex.req.method + " " + ex.req.path);
    };
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) route(method, ".*", unknown);

    // The page calls from its own origin: answer CORS preflights.
    svr.Options(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 204;
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      res.set_header("Access-Control-Allow-Headers",
                     "Authorization, Content-Type, Content-Range, X-Client-Local-Date, X-Client-Local-Minutes, "
                     "X-Client-Timezone-Offset");
      res.set_header("Access-Control-Max-Age", "600");
      // Chromium asks before a page reaches a loopback address.
      res.set_header("Access-Control-Allow-Private-Network", "true");
    });
    svr.set_default_headers({{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Expose-Headers", "Range"}});
    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.set_content(json{{"error", "Internal error"}}.dump(), "application/json");
    });
    svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
    svr.set_read_timeout(60);
    svr.set_write_timeout(60);
    svr.set_keep_alive_max_count(100000);
    svr.set_keep_alive_timeout(30);
  }
};

Service::Service(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& impl = *impl_;
  impl.dir.create();
  impl.state = load_state(impl.dir);
  reconcile_uploads(impl.dir, impl.state);
  if (impl.opt.seedFile) {
    std::ifstream in(*impl.opt.seedFile, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open seed file " + impl.opt.seedFile->string());
    json seed;
    try {
      seed = json::parse(in);
    } catch (const json::parse_error& e) {
      throw std::runtime_error("seed file " + impl.opt.seedFile->string() + " is not valid JSON (byte " +
                               std::to_string(e.byte) + ")");
    }
    apply_seed(impl.state, seed);
  }
  for (const char* p : {"mac", "windows"}) {
    if (!impl.opt.updateVersion && !impl.opt.forceUpdate) break;
    if (!impl.state.update.contains(p) || !impl.state.update[p].is_object()) impl.state.update[p] = json::object();
    if (impl.opt.updateVersion) impl.state.update[p]["version"] = *impl.opt.updateVersion;
    if (impl.opt.forceUpdate) impl.state.update[p]["forceUpdate"] = *impl.opt.forceUpdate;
  }
  impl.save();
  impl.install_routes();
}

Service::~Service() = default;

int Service::bind() {
  auto& impl = *impl_;
  if (impl.opt.port == 0) {
    impl.port = impl.svr.bind_to_any_port("127.0.0.1");
    if (impl.port <= 0) throw std::runtime_error("cannot bind to a free port on 127.0.0.1");
  } else {
    if (!impl.svr.bind_to_port("127.0.0.1", impl.opt.port)) {
      throw std::runtime_error("cannot bind to 127.0.0.1:" + std::to_string(impl.opt.port));
    }
    impl.port = impl.opt.port;
  }
  return impl.port;
}

void Service::run() { impl_->svr.listen_after_bind(); }

void Service::stop() { impl_->svr.stop(); }

}  // namespace devservice
