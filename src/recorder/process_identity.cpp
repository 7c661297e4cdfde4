#include "process_identity.h"

// The macOS answer comes from process_identity_macos.cpp.
#ifndef __APPLE__
#include <filesystem>
#include <fstream>
#include <string_view>
#include <sys/stat.h>
#include <sstream>

#include "../fs_util.h"

namespace korvelle::recorder {

namespace {

// The boot's id: start times count from boot, so they only compare within one boot.
std::string boot_id() {
  static const std::string id = [] {
    auto text = read_file("/proc/sys/kernel/random/boot_id");
    std::string out = text ? *text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }();
  return id;
}

}  // namespace

std::optional<std::string> process_identity(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ..." — the name may hold blanks and parentheses, so the fields
  // are counted from the last ")".
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  // Field 3 is the state; the start time is field 22.
  for (int n = 3; n <= 22; ++n) {
    if (!(fields >> field)) return std::nullopt;
    if (n == 3 && (field == "Z" || field == "X")) return std::nullopt;  // ended, not yet reaped
  }
  return boot_id() + ":" + field;
}

std::optional<ProcessFacts> process_facts(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  // The folder belongs to the process's effective user.
  if (::stat(proc.c_str(), &st) != 0) return std::nullopt;
  ProcessFacts facts;
  facts.uid = st.st_uid;
  std::error_code ec;
  facts.program = std::filesystem::read_symlink(proc + "/exe", ec).string();
  if (ec) return std::nullopt;
  // A program replaced on disk while it runs (a package upgrade) reads so.
  constexpr std::string_view kDeleted = " (deleted)";
  if (facts.program.ends_with(kDeleted)) facts.program.erase(facts.program.size() - kDeleted.size());
  auto cmdline = read_file(proc + "/cmdline");
  if (!cmdline) return std::nullopt;
  std::size_t begin = 0;
  while (begin < cmdline->size()) {
    auto end = cmdline->find('\0', begin);
    if (end == std::string::npos) end = cmdline->size();
    facts.args.push_back(cmdline->substr(begin, end - begin));
    begin = end + 1;
  }
  return facts;
}

}  // namespace korvelle::recorder
#endif
