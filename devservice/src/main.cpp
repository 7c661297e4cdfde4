// korvelle-devservice: the hosted service and Drive's resumable uploads,
// stood in on 127.0.0.1 for development and tests.

#include "server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

// The defaults are written out by hand here, while parse takes them from Options, so a changed
// default has to be changed in both places.
constexpr const char* kUsage = R"(usage: korvelle-devservice [options]

  --port N                     port on 127.0.0.1 (default 3000; 0 picks a free one)
  --data-dir DIR               state and Drive files (default ./korvelle-devservice-data)
  --seed FILE                  accounts, shifts, quotas and update answers to apply at start
  --token-lifetime SECONDS     access token lifetime (default 3600)
  --refresh-reuse SECONDS      grace for a refresh token already exchanged (default 10)
  --upload-session-lifetime SECONDS
                               Drive upload sessions expire after this (default 604800)
  --max-json-bytes N           largest accepted JSON request body (default 1048576)
  --update-version V           version answered by /api/desktop/update
  --force-update               answer forceUpdate true from /api/desktop/update
  --jwt-secret-file FILE       secret that signs access tokens and the public key
                               (default: DIR/jwt-secret, made on first start)
  --redirect-url URL           an address Google sign-in may return to, compared
                               exactly (repeatable; replaces the default list:
                               korvelle://app/auth/callback and
                               http://{localhost,127.0.0.1}:5173/auth/callback)
  --max-upload-bytes N         largest size an upload session may declare (default 17179869184)
  --print-anon-key             print the back end's public anon key and exit
  --help                       this text

The first line on standard output is
  korvelle-devservice listening on http://127.0.0.1:PORT
)";

// Exits with 2, while a failure to start exits with 1. Being noreturn lets callers end on it
// without returning a value.
[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "korvelle-devservice: " << message << "\n\n" << kUsage;
  std::exit(2);
}

// stoll stops at the first character it can't use, so `used` is compared with the whole length to
// refuse "80x". Text without digits, overflow and values outside min..max all reach the same usage
// error.
long long number(const std::string& flag, const std::string& value, long long min, long long max) {
  try {
    std::size_t used = 0;
    long long v = std::stoll(value, &used);
    if (used != value.size() || v < min || v > max) throw std::out_of_range(value);
    return v;
  } catch (const std::exception&) {
    usage_error(flag + " needs a whole number between " + std::to_string(min) + " and " + std::to_string(max));
  }
}

// Kept out of Options because it picks what main does rather than how the service behaves.
bool print_anon_key = false;

// A sign-in return address as given: an absolute address without a fragment or
// any control character.
std::string redirect_url(const std::string& value) {
  const auto scheme_end = value.find("://");
  // The cast keeps bytes of 0x80 and above from turning negative and being taken for control
  // characters.
  const bool control = std::any_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  if (scheme_end == std::string::npos || scheme_end == 0 || control || value.find('#') != std::string::npos) {
    usage_error("--redirect-url needs an absolute address without a fragment or control characters: " + value);
  }
  return value;
}

// Accepts both "--flag value" and "--flag=value". Fields whose option isn't given keep the
// defaults of Options.
devservice::Options parse(int argc, char** argv) {
  devservice::Options o;
  bool default_redirects = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inline_value;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // Without an inline value this takes the next argument and advances the loop's `i`, so a
    // branch must call it no more than once. An inline value may be empty.
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      return argv[++i];
    };
    // Acts at once, so arguments after it are not checked.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--port") {
      o.port = static_cast<int>(number(arg, value(), 0, 65535));
    } else if (arg == "--data-dir") {
      o.dataDir = value();
    } else if (arg == "--seed") {
      o.seedFile = value();
    } else if (arg == "--token-lifetime") {
      // The upper limit is ten years, 315360000 seconds; 0 is accepted.
      o.tokenLifetimeSeconds = number(arg, value(), 0, 10LL * 365 * 24 * 3600);
    } else if (arg == "--refresh-reuse") {
      o.refreshReuseSeconds = number(arg, value(), 0, 24 * 3600);
    } else if (arg == "--upload-session-lifetime") {
      o.uploadSessionLifetimeSeconds = number(arg, value(), 0, 10LL * 365 * 24 * 3600);
    } else if (arg == "--max-json-bytes") {
      o.maxJsonBytes = static_cast<std::size_t>(number(arg, value(), 1, 1LL << 30));
    } else if (arg == "--update-version") {
      o.updateVersion = value();
    } else if (arg == "--force-update") {
      o.forceUpdate = true;
    } else if (arg == "--max-upload-bytes") {
      // The limit is 2^50 bytes; the LL suffix matters because a shift by 50 would overflow an
      // int.
      o.maxUploadBytes = static_cast<std::uint64_t>(number(arg, value(), 1, 1LL << 50));
    } else if (arg == "--jwt-secret-file") {
      o.jwtSecretFile = value();
    } else if (arg == "--redirect-url") {
      // The first use drops the default list and later uses add to it, so two options leave
      // exactly those two addresses.
      if (default_redirects) o.redirectUrls.clear();
      default_redirects = false;
      o.redirectUrls.push_back(redirect_url(value()));
    } else if (arg == "--print-anon-key") {
      // Only noted here, so that --data-dir or --jwt-secret-file still counts when it comes later
      // on the line.
      print_anon_key = true;
    } else {
      usage_error("unknown argument " + arg);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  // Everything the stand-in writes (state, secret, Drive files) is the owner's alone.
  umask(077);
  // Comes after umask because loading the secret may create its file. Only the key goes to
  // standard output, so a script can capture it.
  if (print_anon_key) {
    try {
      std::cout << devservice::anon_key(devservice::load_jwt_secret(options)) << std::endl;
    } catch (const std::exception& e) {
      std::cerr << "korvelle-devservice: " << e.what() << std::endl;
      return 1;
    }
    return 0;
  }

  // SIGINT and SIGTERM are taken by one thread that stops the server; every
  // other thread, including the server's, inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Must come before the service is built and any thread starts, since threads inherit the mask of
  // their creator. In a thread that left these signals unblocked, the default action would end the
  // whole process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a socket the peer has closed then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  try {
    devservice::Service service(options);
    // Binding comes before the announcement because with port 0 the real number is known only
    // afterwards.
    int port = service.bind();
    // std::endl flushes, so a parent process reading through a pipe sees the line at once.
    std::cout << "korvelle-devservice listening on http://127.0.0.1:" << port << std::endl;
    std::cerr << "korvelle-devservice: data folder " << options.dataDir.string() << std::endl;

    // Borrows `service` and `stop_signals` by reference, so it has to be joined before either goes
    // out of scope.
    std::thread signal_waiter([&] {
      int sig = 0;
      sigwait(&stop_signals, &sig);
      service.stop();
    });
    service.run();
    // Wake the waiter when the server stopped on its own (control shutdown).
    kill(getpid(), SIGTERM);
    // If a signal already stopped the server, the waiter is past sigwait and the extra SIGTERM
    // just stays pending, because it is blocked.
    signal_waiter.join();
  } catch (const std::exception& e) {
    std::cerr << "korvelle-devservice: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
