#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app.h"
#include "build_config.h"
#include "command_line.h"
#include "commands.h"
#include "shell/shell.h"
#include "tray.h"
#include "url_policy.h"
#include "view_zoom.h"

// The shipped program cuts one-hour segments; only a test build of it is given a
// shorter length, and nothing at run time changes it.
#ifndef KORVELLE_TEST_SEGMENT_SECONDS
#define KORVELLE_TEST_SEGMENT_SECONDS kAppSegmentSeconds
#endif

namespace korvelle {

namespace {

// The realtime socket of the configured back end: its origin with ws:// for http:// and
// wss:// for https://. Empty when no back end is configured or its address does not read
// as a plain origin.
std::string realtime_socket_source(std::string_view url) {
  std::string_view scheme;
  if (url.starts_with("http://")) {
    scheme = "ws://";
    url.remove_prefix(7);
  } else if (url.starts_with("https://")) {
    scheme = "wss://";
    url.remove_prefix(8);
  } else {
    return {};
  }
  const std::string_view host = url.substr(0, url.find('/'));
  if (host.empty()) return {};
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return {};
  }
  return std::string(scheme) + std::string(host);
}

std::string content_security_policy() {
  const std::string dev = "http://localhost:3000 http://127.0.0.1:3000 http://localhost:1420 http://127.0.0.1:1420";
  const std::string service = std::string(KORVELLE_SERVICE_URL) + " https://*." KORVELLE_SERVICE_HOST;
  std::string backend = "https://*." KORVELLE_BACKEND_DOMAIN " wss://*." KORVELLE_BACKEND_DOMAIN;
  if (const std::string socket = realtime_socket_source(KORVELLE_SUPABASE_URL); !socket.empty()) backend += " " + socket;
  return "default-src 'self'; connect-src 'self' " + dev + " " + service + " " + backend + " https://" KORVELLE_GOOGLE_APIS_HOST
         "; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; form-action 'none'; base-uri 'none'; object-src 'none'";
}

}  // namespace

int run(int argc, char** argv) {
  // --help and --version answer before anything else starts: no shell, no display,
  // no single-instance check.
  const CommandLine command_line = parse_command_line({argv + (argc > 0 ? 1 : 0), argv + argc});
  switch (command_line.action) {
    case CommandLine::Action::Run:
      break;
    case CommandLine::Action::Fail:
      std::fputs(command_line.text.c_str(), stderr);
      return kUsageExitStatus;
    case CommandLine::Action::PrintVersion:
    case CommandLine::Action::PrintHelp:
      std::fputs(command_line.text.c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
  }

  shell::ShellConfig config;
  config.product_name = KORVELLE_PRODUCT_NAME;
  config.version = KORVELLE_VERSION;
  config.bundle_id = KORVELLE_BUNDLE_ID;
  config.content_security_policy = content_security_policy();
  config.main_window = {"main", "index.html", "Korvelle", 780, 520, 720, 480};
  config.main_window_origins = main_window_origins(KORVELLE_SUPABASE_URL, KORVELLE_GOOGLE_SIGN_IN_HOST);
  // A start at login stays in the tray: nothing shows until the user asks, and the
  // window hidden this way does not make the app quit once its uploads are done.
  config.start_hidden = command_line.start_hidden;
  if (command_line.start_hidden) HIDDEN_TO_TRAY = true;
  if (auto dir = resolve_app_data_dir(KORVELLE_BUNDLE_ID)) {
    config.web_storage_dir = *dir / "webview";
    config.zoom_file = *dir / view_zoom::kFile;
  }

  shell::ShellHooks hooks;
  hooks.setup = [](const AppPtr& app) { return setup_app(app, KORVELLE_BUNDLE_ID, KORVELLE_TEST_SEGMENT_SECONDS); };
  hooks.close_requested = on_window_close_requested;
  hooks.exit_requested = on_exit_requested;
  hooks.command = dispatch_command;
  hooks.terminate_requested = request_quit_application;
  hooks.page_start_data = page_start_data;
  const int status = shell::run_shell(argc, argv, config, hooks);
  // The upload worker and other background threads live for the whole process and are
  // never joined; end here, with the windows and the web engine already shut down,
  // rather than tear static state down under them.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace korvelle
