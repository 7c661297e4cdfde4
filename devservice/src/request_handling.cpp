#include "service_impl.h"

#include <charconv>
#include <chrono>
#include <thread>

namespace devservice {
namespace {

// A JSON body beyond its limit is read and thrown away up to this many more
// bytes so that the 413 reaches the client; past it the connection is closed.
constexpr std::uint64_t kDrainLimit = 64ull << 20;
constexpr std::size_t kLogCapacity = 10000;

}  // namespace

// Streams the body to `sink`, at most `limit` bytes of it; the rest is
// read and dropped (and `overLimit` set). A "cut" fault closes the
// connection once its byte count has arrived.
void Service::Impl::Exchange::read_body(const std::function<void(const char*, std::size_t)>& sink, std::uint64_t limit) {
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
void Service::Impl::Exchange::drain() {
    read_body([](const char*, std::size_t) {}, UINT64_MAX);
}

json Service::Impl::Exchange::json_body() {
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

void Service::Impl::Exchange::reply(int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

std::optional<Fault> Service::Impl::take_fault(const std::string& method, const std::string& path,
                                              std::uint64_t body_length) {
  std::lock_guard lock(mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    if (!std::regex_search(path, it->pattern)) continue;
    ++it->hits;
    Fault taken = *it;
    if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
    return taken;
  }
  return chaos_fault(body_length);
}

void Service::Impl::log_request(const Exchange& ex, int status, const char* outcome) {
  json entry = {{"method", ex.req.method},
                {"path", ex.req.path},
                {"status", status},
                {"bodyKeys", ex.bodyKeys},
                {"bodyBytes", ex.bodyBytes},
                {"fault", ex.fault ? json(ex.fault->kind) : json(nullptr)},
                {"outcome", outcome},
                {"time", now_ms()}};
  if (ex.req.has_header("Content-Range")) entry["contentRange"] = ex.req.get_header_value("Content-Range");
  // Which Drive upload a chunk went to, so that a soak can follow each one.
  if (ex.req.path.starts_with("/upload/drive/") && ex.req.has_param("upload_id"))
    entry["uploadSessionId"] = ex.req.get_param_value("upload_id");
  std::lock_guard lock(mu);
  entry["seq"] = nextSeq++;
  requestLog.push_back(std::move(entry));
  while (requestLog.size() > kLogCapacity) requestLog.pop_front();
}

// Runs one request: faults, the handler, errors as {"error": ...}, the
// request log.
void Service::Impl::handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
            const Handler& handler, bool internal) {
  Exchange ex{*this, req, res, reader, std::nullopt};
  if (internal) {
    // Only local tools may drive the stand-in: not a web page that reaches it
    // through a rebound name, nor a form or text post that needs no preflight.
    if (!is_loopback(req.remote_addr) || !is_loopback_host(req.get_header_value("Host"))) {
      ex.drain();
      ex.reply(403, {{"error", "Control and inspection endpoints answer on loopback only"}});
      return;
    }
    if (req.method != "GET" && req.method != "DELETE" && !is_json_type(req.get_header_value("Content-Type"))) {
      ex.drain();
      ex.reply(415, {{"error", "Control calls need Content-Type: application/json"}});
      return;
    }
  } else {
    // The page calls from its own origin.
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Expose-Headers", "Range");
  }
  if (!internal) {
    std::uint64_t length = 0;
    const auto declared = req.get_header_value("Content-Length");
    (void)std::from_chars(declared.data(), declared.data() + declared.size(), length);
    ex.fault = take_fault(req.method, req.path, length);
  }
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
      ex.reply(e.status, e.body.is_null() ? json{{"error", e.what()}} : e.body);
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

void Service::Impl::route(const std::string& method, const std::string& pattern, Handler handler, bool internal) {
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

}  // namespace devservice
