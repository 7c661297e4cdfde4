#pragma once

// The service's shared state and the endpoints, one file per area:
// request_handling.cpp (faults, errors, request log), desktop_auth.cpp,
// account_view.cpp, recordings.cpp, drive.cpp, control.cpp, inspection.cpp;
// server.cpp wires the routes.

#include "connections.h"
#include "http_support.h"
#include "realtime.h"
#include "schedule.h"
#include "server.h"
#include "state.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace devservice {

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
  std::string jwtSecret;
  // Google sign-in requests waiting on the consent page, by their one-time id.
  struct ConsentRequest {
    std::string redirectTo;
    std::int64_t expiresAtMs = 0;
    // Set for the code flow (PKCE): the challenge and its method, "s256" or "plain".
    std::string codeChallenge;
    std::string codeChallengeMethod;
  };
  std::map<std::string, ConsentRequest> consentRequests;
  // Code-flow sign-ins waiting for their code exchange, by their one-time auth code.
  struct FlowState {
    std::string email;
    std::string codeChallenge;
    std::string codeChallengeMethod;
    std::int64_t expiresAtMs = 0;
  };
  std::map<std::string, FlowState> flowStates;
  std::unique_ptr<RealtimeHub> realtime;  // has a lock of its own, taken after `mu`
  Connections connections;
  // Set once the service is told to stop (stopMu guards it).
  std::mutex stopMu;
  std::condition_variable_any stopCv;
  bool stopping = false;
  // Stops accepting, ends the realtime sockets and has run() close idle connections.
  void begin_stop();
  // Random faults and expiries for soak runs (chaos.cpp).
  struct Chaos {
    double failRate = 0;
    double cutRate = 0;
    std::int64_t expireEveryMs = 0;
    std::int64_t nextExpiryMs = 0;
    std::mt19937_64 rng{1};
    std::uint64_t failed = 0, cut = 0, expiries = 0;
    json describe() const {
      return {{"failRate", failRate}, {"cutRate", cutRate}, {"expireEveryMs", expireEveryMs},
              {"failed", failed}, {"cut", cut}, {"expiries", expiries}};
    }
  } chaos;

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
    void read_body(const std::function<void(const char*, std::size_t)>& sink, std::uint64_t limit);

    // Reads what is left of the body, so that an answer sent early still
    // reaches a client that is busy sending.
    void drain();

    json json_body();

    void reply(int status, const json& body);

    std::string match(std::size_t i) const { return req.matches.size() > i ? req.matches[i].str() : ""; }
  };

  using Handler = std::function<void(Exchange&)>;

  explicit Impl(Options o) : opt(std::move(o)), dir{opt.dataDir} {}

  void save() { save_state(dir, state); }

  // ---- request handling ---------------------------------------------------
  // The first matching fault, else perhaps a random one (chaos); `body_length` is the
  // request's Content-Length.
  std::optional<Fault> take_fault(const std::string& method, const std::string& path, std::uint64_t body_length);
  void log_request(const Exchange& ex, int status, const char* outcome);
  // Runs one request: faults, the handler, errors as {"error": ...}, the
  // request log.
  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
              const Handler& handler, bool internal);
  void route(const std::string& method, const std::string& pattern, Handler handler, bool internal = false);

  // ---- sign-in sessions (desktop and back end) --------------------------
  struct Issued {
    std::string access;
    std::string refresh;
    std::string sessionId;
    std::int64_t expiresAtMs = 0;
  };
  struct AccessCheck {
    enum Problem { None, Invalid, Expired, UnknownAccount } problem = Invalid;
    Account* account = nullptr;
    std::string sessionId;
    std::int64_t expiresAtMs = 0;
  };
  enum class RefreshProblem { None, Unknown, Used, UnknownAccount };
  // A new access and refresh token pair for `account`, in the session given
  // (a new one when empty). Caller holds `mu` and saves.
  Issued issue_session(const Account& account, std::string session_id = "");
  AccessCheck check_access(std::string_view token);
  // Exchanges a refresh token for a new pair in the same session; a token
  // already exchanged still works for `refreshReuseSeconds`.
  Issued rotate_refresh(std::string_view token, RefreshProblem& problem);
  // Ends the account's sessions: "local" the one given, "others" all but it,
  // "global" all. Answers how many access tokens were dropped.
  int end_sessions(const std::string& email, const std::string& session_id, const std::string& scope);
  bool valid_api_key(std::string_view key);
  json user_json(const Account& a);

  // ---- desktop auth -----------------------------------------------------
  json desktop_tokens(const Issued& t);
  // The account behind the request's bearer token. Caller holds `mu`.
  Account& authenticate(const httplib::Request& req);
  void login(Exchange& ex);
  void refresh(Exchange& ex);

  // ---- sign-in back end (/auth/v1) ---------------------------------------
  bool redirect_allowed(const std::string& url) const;
  void exchange_auth_code(Exchange& ex);
  void require_api_key(Exchange& ex);
  json backend_session(const Issued& t, const Account& account);
  void auth_authorize(Exchange& ex);
  void auth_consent(Exchange& ex);
  void auth_user(Exchange& ex);
  void auth_token(Exchange& ex);
  void auth_logout(Exchange& ex);

  // ---- realtime ---------------------------------------------------------
  RealtimeHub::TokenCheck realtime_token(std::string_view token);
  void realtime_upgrade(const httplib::Request& req, httplib::Response& res);
  // A change notice about a row of `table` owned by the account's profile;
  // `record` gets the owner column. Caller holds `mu`.
  void notify(const Account& account, const std::string& table, const char* type, json record);
  void notify_recording(const Recording& r, const char* type);
  void realtime_knobs(Exchange& ex);
  void realtime_drop(Exchange& ex);
  void inspect_realtime(Exchange& ex);
  void clear_realtime_notices(Exchange& ex);

  // ---- account view -----------------------------------------------------
  // The client's local day and time from the X-Client-* headers; the
  // agency's fixed offset when the account's shifts follow the agency's
  // time zone; the server's clock when the headers are absent.
  schedule::LocalClock local_clock(const httplib::Request& req, const Account& account);
  long long used_seconds(const std::string& email, const std::string& date);
  json view_for(const httplib::Request& req, Account& account, schedule::LocalClock* clock_out = nullptr);
  void recording_preset(Exchange& ex);
  void me(Exchange& ex);
  void update(Exchange& ex);

  // ---- recordings -------------------------------------------------------
  Recording& own_recording(const Account& account, const std::string& id);
  std::string new_recording_id();
  json recording_ref(const Recording& r);
  void session_start(Exchange& ex);
  void session_end(Exchange& ex);
  void register_segment(Exchange& ex);
  void create_recording(Exchange& ex);
  void stage(Exchange& ex);
  void verify_upload(Exchange& ex);
  void finalize(Exchange& ex);

  // ---- Drive ------------------------------------------------------------
  bool upload_expired(const UploadSession& s) const;
  std::string upload_url(const std::string& session_id) const;
  json drive_file_json(const DriveFile& f);
  void upload_session(Exchange& ex);
  void drive_put(Exchange& ex);

  // ---- control ----------------------------------------------------------
  void add_fault(Exchange& ex);
  void list_faults(Exchange& ex);
  void clear_faults(Exchange& ex);
  void expire_upload_sessions(Exchange& ex);
  void expire_access_tokens(Exchange& ex);
  void close_sessions(Exchange& ex);
  json account_json(const Account& a);
  void patch_account(Exchange& ex);
  void set_update(Exchange& ex);

  // ---- chaos (random faults for soak runs) -----------------------------
  void set_chaos(Exchange& ex);
  void get_chaos(Exchange& ex);
  // Caller holds `mu`.
  void chaos_expire(std::int64_t now);
  std::optional<Fault> chaos_fault(std::uint64_t body_length);

  // ---- inspection -------------------------------------------------------
  void inspect_requests(Exchange& ex);
  void clear_requests(Exchange& ex);
  void inspect_recordings(Exchange& ex);
  void inspect_drive(Exchange& ex);
  void inspect_accounts(Exchange& ex);

  // ---- wiring -----------------------------------------------------------
  void install_routes();
};

}  // namespace devservice
