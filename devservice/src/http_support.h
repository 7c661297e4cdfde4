#pragma once

// Pieces shared by every endpoint: error answers, fault records, request
// body fields, number parsing and cutting a connection.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace devservice {

using nlohmann::json;

// An answer with an error status and {"error": message}.
struct ApiError : std::runtime_error {
  ApiError(int status, const std::string& message, httplib::Headers headers = {})
      : std::runtime_error(message), status(status), headers(std::move(headers)) {}
  int status;
  httplib::Headers headers;
  json body;  // the answer instead of {"error": message} when set
};

// An error of the sign-in back end, in the shape its client reads:
// {"code", "error_code", "msg"}.
ApiError auth_error(int status, const std::string& code, const std::string& message);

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

// The open sockets of this process connected to a client on `local_port`.
struct ConnectedSocket {
  int fd = -1;
  int remotePort = 0;
};
std::vector<ConnectedSocket> connected_sockets(int local_port);

// The socket of the connection that carries `req`, found by its two port
// numbers; -1 when it is gone.
int connection_fd(const httplib::Request& req);

// Shuts down the socket of the connection that carries `req`. The server
// closes the descriptor itself when it notices.
void cut_connection(const httplib::Request& req);

bool is_loopback(const std::string& addr);

// A Host header (name or address, with or without a port) that names this machine.
bool is_loopback_host(const std::string& host);

// application/json, with or without parameters.
bool is_json_type(const std::string& content_type);

std::optional<std::int64_t> parse_int(const std::string& text);

std::optional<std::uint64_t> parse_u64(std::string_view text);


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

}  // namespace devservice
