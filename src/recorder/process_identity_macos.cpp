#include "process_identity.h"

#include <libproc.h>
#include <sys/sysctl.h>

#include <cstring>
#include <vector>

namespace korvelle::recorder {

std::optional<std::string> process_identity(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  if (info.kp_proc.p_stat == SZOMB) return std::nullopt;
  const auto& start = info.kp_proc.p_starttime;
  return std::to_string(start.tv_sec) + "." + std::to_string(start.tv_usec);
}

std::optional<ProcessFacts> process_facts(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  int info_mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info {};
  size_t info_size = sizeof info;
  if (::sysctl(info_mib, 4, &info, &info_size, nullptr, 0) != 0 || info_size == 0) return std::nullopt;
  ProcessFacts facts;
  facts.uid = info.kp_eproc.e_ucred.cr_uid;
  char path[PROC_PIDPATHINFO_MAXSIZE];
  if (::proc_pidpath(pid, path, sizeof path) <= 0) return std::nullopt;
  facts.program = path;
  // KERN_PROCARGS2: argc, the executable's path, padding, then argc arguments.
  int args_mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  size_t size = 0;
  if (::sysctl(args_mib, 3, nullptr, &size, nullptr, 0) != 0 || size < sizeof(int)) return std::nullopt;
  std::vector<char> buf(size);
  if (::sysctl(args_mib, 3, buf.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return std::nullopt;
  int argc = 0;
  std::memcpy(&argc, buf.data(), sizeof argc);
  std::size_t at = sizeof argc;
  while (at < size && buf[at] != '\0') ++at;  // the executable's path
  while (at < size && buf[at] == '\0') ++at;  // its padding
  for (int i = 0; i < argc && at < size; ++i) {
    std::size_t end = at;
    while (end < size && buf[end] != '\0') ++end;
    facts.args.emplace_back(buf.data() + at, end - at);
    at = end + 1;
  }
  return facts;
}

}  // namespace korvelle::recorder
