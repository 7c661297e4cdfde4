/*
 * Serves Phoenix-style channels over WebSocket and pushes row changes to the channels whose
 * profile they belong to. Each connection has its own io_context, run by the thread that calls
 * serve; messages go from read_loop to handle, which joins, leaves or updates channels. publish
 * runs on the caller's thread: it matches changes to bindings under the hub's mutex and posts the
 * finished frames to each connection's context. The mutex guards channels, counters, knobs and
 * notices, while a connection's outbox belongs to its own thread. The token checker must be called
 * without that mutex.
 */
#include "realtime.h"

#include "state.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <vector>

namespace devservice {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr std::size_t kNoticeCapacity = 1000;
constexpr std::size_t kMaxChannelsPerConnection = 100;
constexpr std::size_t kMaxQueuedMessages = 1000;
// Counts the whole topic with its 9-character prefix, which leaves 246 for the rest.
constexpr std::size_t kMaxTopicLength = 255;
constexpr std::string_view kTopicPrefix = "realtime:";

// One change subscription of a channel. The id is given to the client in the join answer and
// repeated with each matching change; `column` and `value` are the split form of `filter` and stay
// empty without one.
struct Binding {
  long long id = 0;
  std::string event;   // "*", "INSERT", "UPDATE" or "DELETE"
  std::string schema;
  std::string table;   // empty: every table
  std::string filter;  // as given, "column=eq.value", or empty
  std::string column;
  std::string value;
};

// One joined topic of a connection. `profileId` decides which changes it can receive; a channel
// joined without a token has none and so receives none.
struct Channel {
  std::string topic;
  // Kept as JSON because it may be a string or null; frames the server starts itself carry it back
  // to the client.
  json joinRef;
  std::vector<Binding> bindings;
  std::string email;      // empty for a channel joined without a user token
  std::string profileId;
  std::int64_t expiresAtMs = 0;
  std::int64_t joinedAtMs = 0;
};

// Builds the same five-element array that handle expects from the client.
std::string frame(const json& join_ref, const json& ref, const std::string& topic, const std::string& event,
                  const json& payload) {
  return json::array({join_ref, ref, topic, event, payload}).dump();
}

// `ref` repeats the one in the client's message, which is how the client pairs an answer with its
// request.
std::string reply(const json& join_ref, const json& ref, const std::string& topic, const char* status,
                  const json& response) {
  return frame(join_ref, ref, topic, "phx_reply", {{"status", status}, {"response", response}});
}

// UTC with milliseconds: 1500 ms becomes 1970-01-01T00:00:01.500Z.
std::string iso_now() {
  auto ms = now_ms();
  std::time_t secs = ms / 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms % 1000));
  return out;
}

}  // namespace

// One WebSocket session. Handlers in flight hold shared pointers to it, so it outlives the
// operations that use its buffers.
struct Connection : std::enable_shared_from_this<Connection> {
  asio::io_context ioc;
  // Declared after `ioc` because it is built on it and must be destroyed first.
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  // While a write is running, the front element is the text being sent and must stay in place.
  std::deque<std::string> outbox;
  // The stream allows one write at a time; this flag makes later messages wait in the outbox.
  bool writing = false;
  bool open = false;
  int id = 0;
  std::string remote;
  std::int64_t openedAtMs = 0;
  std::map<std::string, Channel> channels;  // by topic; guarded by the hub's mutex

  // On the connection's own thread only.
  void send(std::string text) {
    if (!open) return;
    if (outbox.size() >= kMaxQueuedMessages) {
      // A client that stops reading loses its socket rather than our memory.
      drop();
      return;
    }
    outbox.push_back(std::move(text));
    if (!writing) write_next();
  }

  // Sends the front message, then calls itself on completion until the outbox is empty. Clearing
  // `writing` there lets the next send start the chain again.
  void write_next() {
    if (outbox.empty() || !open) {
      writing = false;
      return;
    }
    writing = true;
    ws.text(true);
    // asio::buffer refers to the string without copying it, so it is popped only in the completion
    // handler; `self` keeps the connection alive until then.
    ws.async_write(asio::buffer(outbox.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->open = false;
        self->writing = false;
        return;
      }
      self->outbox.pop_front();
      self->write_next();
    });
  }

  // Ends the session at once: no closing handshake, and the thread that
  // serves it returns even if an operation is still waiting.
  void drop() {
    // Cleared first so nothing more is queued or written. Errors from the shutdown are ignored
    // because the socket may be gone already, and stopping the context makes run() in serve
    // return.
    open = false;
    beast::error_code ec;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ioc.stop();
  }
};

struct RealtimeHub::Impl {
  // Takes the service's own lock, so calling it while holding `mu` could deadlock.
  TokenChecker checkToken;
  std::size_t maxMessageBytes;
  mutable std::mutex mu;  // guards everything below and every connection's channels
  Knobs knobs;
  // Set once by shutdown and not reset.
  bool stopping = false;
  int nextConnection = 1;
  // Weak, so the map doesn't keep a finished connection alive; serve removes the entry.
  std::map<int, std::weak_ptr<Connection>> connections;
  // Atomic because parse_bindings takes ids without holding `mu`.
  std::atomic<long long> nextBindingId{0};
  std::deque<json> notices;
  std::uint64_t nextNotice = 1;
  // Every name passed to count must be listed here: a new one would start as null, and reading
  // null as a number throws.
  json counters = {{"upgrades", 0},        {"refusedUpgrades", 0}, {"joins", 0},   {"rejectedJoins", 0},
                   {"ignoredJoins", 0},    {"leaves", 0},          {"heartbeats", 0}, {"tokenUpdates", 0},
                   {"malformedMessages", 0}, {"unmatchedTopics", 0}, {"dropped", 0}};

  // Caller holds `mu`.
  void count(const char* name) { counters[name] = counters[name].get<long long>() + 1; }

  // Runs `fn` on the connection's thread, if it still exists.
  static void post(const std::shared_ptr<Connection>& c, std::function<void(Connection&)> fn) {
    // The task waits inside the connection's own context, so a shared pointer in it would form a
    // cycle and could keep the connection alive for good.
    asio::post(c->ioc, [weak = std::weak_ptr<Connection>(c), fn = std::move(fn)] {
      if (auto c = weak.lock()) fn(*c);
    });
  }

  void read_loop(const std::shared_ptr<Connection>& c) {
    // One read is outstanding at a time. A closed peer, a timeout or a message over the size limit
    // arrives here as an error and ends the session.
    c->ws.async_read(c->buffer, [this, c](beast::error_code ec, std::size_t) {
      if (ec) {
        c->drop();
        return;
      }
      std::string text = beast::buffers_to_string(c->buffer.data());
      // Without this the next message would be appended to the one just handled.
      c->buffer.consume(c->buffer.size());
      if (!c->ws.got_text()) {
        std::lock_guard lock(mu);
        count("malformedMessages");
        c->send(frame(nullptr, nullptr, "phoenix", "phx_error", {{"reason", "binary messages are not supported"}}));
      } else {
        handle(*c, text);
      }
      // A full outbox may have dropped the connection during handling. Starting the next read
      // returns at once, so the stack doesn't grow.
      if (c->open) read_loop(c);
    });
  }

  // Checks the shape of a message, then routes it. Heartbeats, joins and token updates come before
  // the lookup of a joined channel, which all other events need.
  void handle(Connection& c, const std::string& text) {
    // Parsing doesn't throw; invalid JSON gives a discarded value, which fails the array test
    // below.
    json msg = json::parse(text, nullptr, false);
    bool shaped = msg.is_array() && msg.size() == 5 && (msg[0].is_null() || msg[0].is_string()) &&
                  (msg[1].is_null() || msg[1].is_string()) && msg[2].is_string() && msg[3].is_string();
    // A bad payload in an otherwise well-formed message is answered under its own topic and ref;
    // anything else can only get a general error.
    if (!shaped || !msg[4].is_object()) {
      std::lock_guard lock(mu);
      count("malformedMessages");
      if (shaped) {
        c.send(reply(msg[0], msg[1], msg[2], "error", {{"reason", "payload must be an object"}}));
      } else {
        c.send(frame(nullptr, nullptr, "phoenix", "phx_error",
                     {{"reason", "malformed message: expected [join_ref, ref, topic, event, payload]"}}));
      }
      return;
    }
    const json& join_ref = msg[0];
    const json& ref = msg[1];
    const std::string topic = msg[2];
    const std::string event = msg[3];
    const json& payload = msg[4];

    if (topic == "phoenix" && event == "heartbeat") {
      std::lock_guard lock(mu);
      count("heartbeats");
      c.send(reply(nullptr, ref, topic, "ok", json::object()));
      return;
    }
    // Joins and token updates are handed over before `mu` is taken, since both lock it themselves
    // and call the token checker without it.
    if (event == "phx_join") {
      join(c, join_ref, ref, topic, payload);
      return;
    }
    if (event == "access_token") {
      update_token(c, join_ref, topic, payload);
      return;
    }
    std::lock_guard lock(mu);
    auto it = c.channels.find(topic);
    if (it == c.channels.end()) {
      count("unmatchedTopics");
      c.send(reply(join_ref, ref, topic, "error", {{"reason", "unmatched topic"}}));
      return;
    }
    if (event == "phx_leave") {
      count("leaves");
      // Copied because the erase below destroys the channel that holds it.
      json channel_join_ref = it->second.joinRef;
      c.channels.erase(it);
      c.send(reply(join_ref, ref, topic, "ok", json::object()));
      c.send(frame(channel_join_ref, ref, topic, "phx_close", json::object()));
      return;
    }
    c.send(reply(join_ref, ref, topic, "error", {{"reason", "unsupported event `" + event + "`"}}));
  }

  // The bindings of a join's postgres_changes config, or an error text.
  static std::optional<std::string> parse_bindings(const json& payload, std::vector<Binding>& out,
                                                   std::atomic<long long>& next_id) {
    // No value means success. A join without config or postgres_changes is valid and has no
    // bindings.
    if (!payload.contains("config")) return std::nullopt;
    const json& config = payload["config"];
    if (!config.is_object()) return "config must be an object";
    if (!config.contains("postgres_changes") || config["postgres_changes"].is_null()) return std::nullopt;
    const json& changes = config["postgres_changes"];
    if (!changes.is_array()) return "postgres_changes must be a list";
    // "id=eq.42" splits into column "id" and value "42"; an empty value doesn't match.
    static const std::regex filter_re(R"(^([A-Za-z_][A-Za-z0-9_]*)=eq\.(.+)$)");
    for (const auto& item : changes) {
      if (!item.is_object()) return "every postgres_changes entry must be an object";
      Binding b;
      // Absent and null are treated alike: an error for a required key, otherwise `into` stays
      // empty.
      auto text = [&](const char* key, std::string& into, bool required) -> std::optional<std::string> {
        if (!item.contains(key) || item[key].is_null()) {
          if (required) return std::string("postgres_changes entries need `") + key + "`";
          return std::nullopt;
        }
        if (!item[key].is_string()) return std::string("postgres_changes `") + key + "` must be a string";
        into = item[key].get<std::string>();
        return std::nullopt;
      };
      for (auto [key, into, required] : {std::tuple<const char*, std::string*, bool>{"event", &b.event, true},
                                         {"schema", &b.schema, true},
                                         {"table", &b.table, false},
                                         {"filter", &b.filter, false}}) {
        if (auto error = text(key, *into, required)) return error;
      }
      if (b.event != "*" && b.event != "INSERT" && b.event != "UPDATE" && b.event != "DELETE") {
        return "postgres_changes event must be *, INSERT, UPDATE or DELETE";
      }
      if (!b.filter.empty()) {
        std::smatch m;
        if (!std::regex_match(b.filter, m, filter_re)) {
          return "Invalid filter `" + b.filter + "`: only column=eq.value is supported";
        }
        b.column = m[1].str();
        b.value = m[2].str();
      }
      // Ids start at 1 and are unique across the hub. A join refused at a later entry has already
      // used some, so gaps are normal.
      b.id = ++next_id;
      out.push_back(std::move(b));
    }
    return std::nullopt;
  }

  // Works in stages because the lock can't be held throughout: count the join, check the topic,
  // bindings and token without the lock, then lock again to store the channel and answer.
  void join(Connection& c, const json& join_ref, const json& ref, const std::string& topic, const json& payload) {
    {
      std::lock_guard lock(mu);
      count("joins");
      // The client gets no answer at all, as if the join had been lost; it counts under both
      // `joins` and `ignoredJoins`.
      if (knobs.ignoreJoins) {
        count("ignoredJoins");
        return;
      }
    }
    // Locks `mu` itself, so it can't be used once the lock is held; the channel limit below
    // therefore sends its own refusal.
    auto refuse = [&](const std::string& reason) {
      std::lock_guard lock(mu);
      count("rejectedJoins");
      c.send(reply(join_ref, ref, topic, "error", {{"reason", reason}}));
    };
    if (!topic.starts_with(kTopicPrefix) || topic.size() == kTopicPrefix.size() || topic.size() > kMaxTopicLength) {
      refuse("unmatched topic");
      return;
    }
    std::vector<Binding> bindings;
    if (auto error = parse_bindings(payload, bindings, nextBindingId)) {
      refuse(*error);
      return;
    }
    Channel ch;
    ch.topic = topic;
    ch.joinRef = join_ref;
    ch.bindings = bindings;
    ch.joinedAtMs = now_ms();
    // An absent or null token is accepted and leaves the channel without an account or profile.
    if (payload.contains("access_token") && !payload["access_token"].is_null()) {
      if (!payload["access_token"].is_string()) {
        refuse("access_token must be a string");
        return;
      }
      // Checked without the hub's lock: the checker takes the service's.
      auto check = checkToken(payload["access_token"].get<std::string>());
      if (!check.ok) {
        refuse(check.reason);
        return;
      }
      ch.email = check.email;
      ch.profileId = check.profileId;
      ch.expiresAtMs = check.expiresAtMs;
    }
    std::lock_guard lock(mu);
    // Joining a topic again replaces its channel, so it is allowed even at the limit of 100; only
    // a new topic is refused.
    if (!c.channels.contains(topic) && c.channels.size() >= kMaxChannelsPerConnection) {
      count("rejectedJoins");
      c.send(reply(join_ref, ref, topic, "error", {{"reason", "too many channels on this connection"}}));
      return;
    }
    // Lists the bindings in the order requested, so the client can tie each id to its own
    // subscription.
    json answered = json::array();
    for (const auto& b : bindings) {
      json j = {{"id", b.id}, {"event", b.event}, {"schema", b.schema}};
      if (!b.table.empty()) j["table"] = b.table;
      if (!b.filter.empty()) j["filter"] = b.filter;
      answered.push_back(std::move(j));
    }
    // `ch` is emptied by the move; the code below reads the separate `bindings` copy. The lock is
    // held until the answer is queued, so no change can overtake it.
    c.channels[topic] = std::move(ch);
    c.send(reply(join_ref, ref, topic, "ok", {{"postgres_changes", answered}}));
    if (!bindings.empty()) {
      c.send(frame(join_ref, nullptr, topic, "system",
                   {{"message", "Subscribed to PostgreSQL"},
                    {"status", "ok"},
                    {"extension", "postgres_changes"},
                    {"channel", topic.substr(kTopicPrefix.size())}}));
    }
  }

  // Tells a channel why it ends and closes it. Caller holds `mu`.
  static void close_channel(Connection& c, std::map<std::string, Channel>::iterator it, const std::string& reason) {
    // Refers into the map entry, so the erase has to come last.
    const Channel& ch = it->second;
    c.send(frame(ch.joinRef, nullptr, ch.topic, "system",
                 {{"message", reason}, {"status", "error"}, {"extension", "system"},
                  {"channel", ch.topic.substr(kTopicPrefix.size())}}));
    c.send(frame(ch.joinRef, ch.joinRef, ch.topic, "phx_close", json::object()));
    c.channels.erase(it);
  }

  // Replaces the identity of a joined channel. Success sends no answer, while a missing or refused
  // token closes the channel.
  void update_token(Connection& c, const json& join_ref, const std::string& topic, const json& payload) {
    // Stays empty when the token is missing or not a string, which is told apart from a refused
    // one below. The check runs before the lock is taken.
    std::optional<TokenCheck> check;
    if (payload.contains("access_token") && payload["access_token"].is_string()) {
      check = checkToken(payload["access_token"].get<std::string>());
    }
    std::lock_guard lock(mu);
    count("tokenUpdates");
    auto it = c.channels.find(topic);
    if (it == c.channels.end()) {
      count("unmatchedTopics");
      c.send(reply(join_ref, nullptr, topic, "error", {{"reason", "unmatched topic"}}));
      return;
    }
    if (!check) {
      close_channel(c, it, "access_token must be a string");
      return;
    }
    if (!check->ok) {
      close_channel(c, it, check->reason);
      return;
    }
    // The three fields change together under `mu`, so publish can't pair the new profile with the
    // old expiry.
    it->second.email = check->email;
    it->second.profileId = check->profileId;
    it->second.expiresAtMs = check->expiresAtMs;
  }

  // Caller holds `mu`. The shared pointers keep the connections alive while the caller walks the
  // list.
  std::vector<std::shared_ptr<Connection>> live() {
    std::vector<std::shared_ptr<Connection>> out;
    for (auto& [id, weak] : connections) {
      if (auto c = weak.lock()) out.push_back(c);
    }
    return out;
  }
};

RealtimeHub::RealtimeHub(TokenChecker check_token, std::size_t max_message_bytes)
    : impl_(std::make_shared<Impl>()) {
  impl_->checkToken = std::move(check_token);
  impl_->maxMessageBytes = max_message_bytes;
}

RealtimeHub::~RealtimeHub() { shutdown(); }

RealtimeHub::Knobs RealtimeHub::knobs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->knobs;
}

void RealtimeHub::set_knobs(const Knobs& knobs) {
  std::lock_guard lock(impl_->mu);
  impl_->knobs = knobs;
}

// Each refusal is counted, so it should be asked once per upgrade request.
bool RealtimeHub::accepting() const {
  std::lock_guard lock(impl_->mu);
  bool ok = !impl_->stopping && !impl_->knobs.refuseUpgrades;
  if (!ok) impl_->count("refusedUpgrades");
  return ok;
}

// Blocks the calling thread for the whole life of the WebSocket session.
void RealtimeHub::serve(int fd, const httplib::Request& req) {
  auto c = std::make_shared<Connection>();
  // The stream closes the descriptor it owns and the HTTP server closes its own, so each needs a
  // separate one for the same socket.
  int copy = ::dup(fd);
  if (copy < 0) return;
  beast::error_code ec;
  c->ws.next_layer().assign(tcp::v4(), copy, ec);
  // A failed assign leaves the copy with us, so it has to be closed here.
  if (ec) {
    ::close(copy);
    return;
  }
  c->remote = req.remote_addr + ":" + std::to_string(req.remote_port);
  c->ws.read_message_max(impl_->maxMessageBytes);
  c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  c->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "korvelle-devservice"); }));
  // The HTTP server has already read the upgrade request from the socket, so it is rebuilt from
  // `req` and handed to the handshake.
  http::request<http::empty_body> upgrade{http::verb::get, req.path, 11};
  for (const auto& [name, value] : req.headers) upgrade.set(name, value);

  Impl* impl = impl_.get();
  c->ws.async_accept(upgrade, [impl, c](beast::error_code ec) {
    if (ec) {
      c->drop();
      return;
    }
    {
      std::lock_guard lock(impl->mu);
      // Shutdown may have begun during the handshake. Testing under the same lock that registers
      // the connection means it either sees `stopping` or is in the map when drop_all runs.
      if (impl->stopping) {
        c->drop();
        return;
      }
      c->open = true;
      c->openedAtMs = now_ms();
      c->id = impl->nextConnection++;
      impl->connections[c->id] = c;
      impl->count("upgrades");
    }
    impl->read_loop(c);
  });
  // The handshake, reads, writes and posted tasks all run inside this call, which returns after
  // drop stops the context.
  c->ioc.run();
  {
    // A failed handshake leaves the id at 0, which is not handed out, so the erase does nothing.
    std::lock_guard lock(impl_->mu);
    impl_->connections.erase(c->id);
  }
  beast::error_code ignored;
  c->ws.next_layer().close(ignored);
  // The HTTP server would answer the upgrade request once we return; the
  // socket is finished, so nothing more goes out on it.
  ::shutdown(fd, SHUT_RDWR);
}

// Sends one row change to every live channel of the profile that has a matching binding. `record`
// is the row as JSON, and `type` is compared with the bindings' event names.
void RealtimeHub::publish(const std::string& table, const std::string& profile_id, const std::string& type,
                          const json& record) {
  // An empty id would equal that of channels joined without a token.
  if (profile_id.empty()) return;
  auto& impl = *impl_;
  std::lock_guard lock(impl.mu);
  auto now = now_ms();
  json columns = json::array();
  // Every column is described as text, whatever its value.
  for (const auto& [key, value] : record.items()) columns.push_back({{"name", key}, {"type", "text"}});
  for (const auto& c : impl.live()) {
    // Filled under the lock but sent later, because the outbox may be touched only on the
    // connection's thread.
    std::vector<std::pair<std::string, std::string>> sends;  // topic, frame
    std::vector<std::string> expired;
    for (auto& [topic, ch] : c->channels) {
      if (ch.profileId != profile_id) continue;
      // Expiry is noticed when a change for the profile arrives, not by a timer; a token expiring
      // exactly now has expired.
      if (ch.expiresAtMs <= now) {
        expired.push_back(topic);
        continue;
      }
      json ids = json::array();
      for (const auto& b : ch.bindings) {
        // Changes are published under schema "public", so a binding for another schema doesn't
        // match.
        if (b.schema != "public" && b.schema != "*") continue;
        if (!b.table.empty() && b.table != "*" && b.table != table) continue;
        if (b.event != "*" && b.event != type) continue;
        if (!b.column.empty()) {
          // A missing or null column matches no filter. Other values are compared as text, so the
          // number 42 and the string "42" both match "id=eq.42".
          const json& v = record.contains(b.column) ? record[b.column] : json();
          std::string text = v.is_string() ? v.get<std::string>() : v.dump();
          if (v.is_null() || text != b.value) continue;
        }
        // A channel gets one frame per change however many bindings match: 3 and 5 together give
        // ids [3, 5].
        ids.push_back(b.id);
      }
      if (ids.empty()) continue;
      json data = {{"schema", "public"}, {"table", table}, {"commit_timestamp", iso_now()},
                   {"type", type},       {"columns", columns}, {"errors", nullptr}};
      // INSERT carries `record`, DELETE carries `old_record`, and UPDATE carries both. The old
      // record holds only the id.
      if (type != "DELETE") data["record"] = record;
      if (type != "INSERT") data["old_record"] = {{"id", record.value("id", json())}};
      sends.emplace_back(topic, frame(ch.joinRef, nullptr, topic, "postgres_changes", {{"ids", ids}, {"data", data}}));
      // Logged when the frame is built, so a notice doesn't prove that the client received it.
      impl.notices.push_back({{"seq", impl.nextNotice++}, {"time", now}, {"connection", c->id},
                              {"topic", topic}, {"table", table}, {"type", type},
                              {"profileId", profile_id}, {"ids", ids}});
      while (impl.notices.size() > kNoticeCapacity) impl.notices.pop_front();
    }
    if (sends.empty() && expired.empty()) continue;
    Impl* hub = &impl;
    Impl::post(c, [hub, sends = std::move(sends), expired = std::move(expired)](Connection& conn) {
      std::lock_guard lock(hub->mu);
      for (const auto& topic : expired) {
        // Looked up again because the client may have left the topic before this task ran.
        auto it = conn.channels.find(topic);
        if (it != conn.channels.end()) Impl::close_channel(conn, it, "Token has expired");
      }
      for (const auto& [topic, text] : sends) conn.send(text);
    });
  }
}

// Returns how many connections were told to drop; the drops themselves happen later, on each
// connection's thread.
int RealtimeHub::drop_all() {
  auto& impl = *impl_;
  std::lock_guard lock(impl.mu);
  int n = 0;
  for (const auto& c : impl.live()) {
    Impl::post(c, [](Connection& conn) { conn.drop(); });
    impl.count("dropped");
    ++n;
  }
  return n;
}

// `stopping` is set first so that no new connection can register after drop_all has taken its
// list. The lock is released in between because drop_all takes it too.
void RealtimeHub::shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  drop_all();
}

json RealtimeHub::inspect() const {
  auto& impl = *impl_;
  std::lock_guard lock(impl.mu);
  json channels = json::array();
  json conns = json::array();
  for (const auto& c : impl.live()) {
    // These three fields are set before the connection enters the map and don't change afterwards,
    // so reading them from another thread is fine.
    conns.push_back({{"id", c->id}, {"remote", c->remote}, {"openedAtMs", c->openedAtMs}});
    for (const auto& [topic, ch] : c->channels) {
      json bindings = json::array();
      for (const auto& b : ch.bindings) {
        bindings.push_back({{"id", b.id}, {"event", b.event}, {"schema", b.schema},
                            {"table", b.table.empty() ? json(nullptr) : json(b.table)},
                            {"filter", b.filter.empty() ? json(nullptr) : json(b.filter)}});
      }
      // Channels form one flat list tied to `connections` by id; empty account, profile, table and
      // filter are shown as null.
      channels.push_back({{"connection", c->id}, {"topic", topic},
                          {"account", ch.email.empty() ? json(nullptr) : json(ch.email)},
                          {"profileId", ch.profileId.empty() ? json(nullptr) : json(ch.profileId)},
                          {"joinedAtMs", ch.joinedAtMs}, {"postgresChanges", bindings}});
    }
  }
  return {{"connections", conns}, {"channels", channels}, {"notices", json(impl.notices)},
          {"knobs", {{"refuseUpgrades", impl.knobs.refuseUpgrades}, {"ignoreJoins", impl.knobs.ignoreJoins}}},
          {"counters", impl.counters}};
}

// Returns the number removed. `nextNotice` is left alone, so later notices continue the numbering.
int RealtimeHub::clear_notices() {
  std::lock_guard lock(impl_->mu);
  int n = static_cast<int>(impl_->notices.size());
  impl_->notices.clear();
  return n;
}

}  // namespace devservice
