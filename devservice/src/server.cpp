#include "server.h"

#include "service_impl.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace devservice {

void Service::Impl::install_routes() {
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
  route("GET", "/auth/v1/authorize", bind(&Impl::auth_authorize));
  route("POST", "/auth/v1/authorize/consent", bind(&Impl::auth_consent));
  route("GET", "/auth/v1/user", bind(&Impl::auth_user));
  route("POST", "/auth/v1/token", bind(&Impl::auth_token));
  route("POST", "/auth/v1/logout", bind(&Impl::auth_logout));

  route("POST", "/__control/faults", bind(&Impl::add_fault), true);
  route("GET", "/__control/faults", bind(&Impl::list_faults), true);
  route("DELETE", "/__control/faults", bind(&Impl::clear_faults), true);
  route("POST", "/__control/expire-upload-sessions", bind(&Impl::expire_upload_sessions), true);
  route("POST", "/__control/expire-access-tokens", bind(&Impl::expire_access_tokens), true);
  route("POST", "/__control/close-sessions", bind(&Impl::close_sessions), true);
  route("POST", "/__control/account", bind(&Impl::patch_account), true);
  route("POST", "/__control/update", bind(&Impl::set_update), true);
  route("POST", "/__control/chaos", bind(&Impl::set_chaos), true);
  route("GET", "/__control/chaos", bind(&Impl::get_chaos), true);
  route("POST", "/__control/shutdown",
        [this](Exchange& ex) {
          ex.reply(200, {{"ok", true}});
          begin_stop();
        },
        true);
  route("GET", "/__inspect/requests", bind(&Impl::inspect_requests), true);
  route("DELETE", "/__inspect/requests", bind(&Impl::clear_requests), true);
  route("GET", "/__inspect/recordings", bind(&Impl::inspect_recordings), true);
  route("GET", "/__inspect/drive", bind(&Impl::inspect_drive), true);
  route("GET", "/__inspect/accounts", bind(&Impl::inspect_accounts), true);

  route("POST", "/__control/realtime", bind(&Impl::realtime_knobs), true);
  route("POST", "/__control/realtime/drop", bind(&Impl::realtime_drop), true);
  route("GET", "/__inspect/realtime", bind(&Impl::inspect_realtime), true);
  route("DELETE", "/__inspect/realtime/notices", bind(&Impl::clear_realtime_notices), true);
  // The realtime socket holds its worker thread for as long as it is open.
  svr.Get("/realtime/v1/websocket",
          [this](const httplib::Request& req, httplib::Response& res) { realtime_upgrade(req, res); });

  // Everything else: a JSON 404, still counted in the request log.
  auto unknown = [](Exchange& ex) {
    throw ApiError(404, "No endpoint " + ex.req.method + " " + ex.req.path);
  };
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) route(method, ".*", unknown);

  // The page calls from its own origin: answer CORS preflights.
  svr.Options(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 204;
    // Control and inspection get no cross-origin grant: browsers then refuse
    // to send a page's call.
    if (req.path.starts_with("/__control") || req.path.starts_with("/__inspect")) return;
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers",
                   "Authorization, Content-Type, Content-Range, X-Client-Local-Date, X-Client-Local-Minutes, "
                   "X-Client-Timezone-Offset, apikey, X-Client-Info, X-Supabase-Api-Version");
    res.set_header("Access-Control-Max-Age", "600");
    // Chromium asks before a page reaches a loopback address.
    res.set_header("Access-Control-Allow-Private-Network", "true");
  });
  // Which connections are answering a request, for a prompt stop: from the moment the
  // request's head is read until its answer has been written.
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    connections.answering(req.remote_port);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_logger([this](const httplib::Request& req, const httplib::Response&) { connections.answered(req.remote_port); });
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(json{{"error", "Internal error"}}.dump(), "application/json");
  });
  svr.new_task_queue = [] { return new httplib::ThreadPool(48); };
  svr.set_read_timeout(60);
  svr.set_write_timeout(60);
  svr.set_keep_alive_max_count(100000);
  svr.set_keep_alive_timeout(30);
}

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
  impl.jwtSecret = load_jwt_secret(impl.opt);
  impl.realtime = std::make_unique<RealtimeHub>(
      [&impl](std::string_view token) { return impl.realtime_token(token); }, impl.opt.maxJsonBytes);
  impl.save();
  impl.install_routes();
}

Service::~Service() = default;

int Service::bind() {
  auto& impl = *impl_;
  // SO_REUSEADDR only: the port can be taken again while connections an earlier server
  // closed wait out their TIME_WAIT, but never by two listeners at once (the library's
  // default, SO_REUSEPORT, lets a second stand-in share the port and split its clients).
  impl.svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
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

void Service::Impl::begin_stop() {
  realtime->shutdown();
  svr.stop();
  {
    std::lock_guard lock(stopMu);
    stopping = true;
  }
  stopCv.notify_all();
}

void Service::run() {
  auto& impl = *impl_;
  // The server returns once every connection has ended. A connection idle between
  // requests would hold its thread for the whole keep-alive time, so once stopping,
  // idle connections are closed as they turn up; answers under way still go out.
  std::jthread closer([&impl](std::stop_token done) {
    std::unique_lock lock(impl.stopMu);
    if (!impl.stopCv.wait(lock, done, [&impl] { return impl.stopping; })) return;
    while (!done.stop_requested()) {
      impl.connections.close_idle(impl.port);
      impl.stopCv.wait_for(lock, done, std::chrono::milliseconds(10), [] { return false; });
    }
  });
  impl.svr.listen_after_bind();
}

void Service::stop() { impl_->begin_stop(); }

}  // namespace devservice
