/*
 * Answers the inspection endpoints from the service's live state: logged requests, recordings,
 * Drive files with their upload sessions, and accounts. Each handler holds `mu` while it reads and
 * replies, so an answer shows one consistent moment, and other work that needs the lock waits
 * meanwhile. Clearing the request log is the one operation here that changes anything.
 */
#include "service_impl.h"



namespace devservice {

// `since` is exclusive, so a poller passes the highest seq it has seen: since=5 returns 6 onward.
// Text that isn't a number is refused before the lock is taken.
void Service::Impl::inspect_requests(Exchange& ex) {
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

void Service::Impl::clear_requests(Exchange& ex) {
  std::lock_guard lock(mu);
  // Counted before the clear, because the answer reports how many entries were removed.
  auto n = requestLog.size();
  requestLog.clear();
  ex.reply(200, {{"cleared", n}});
}

void Service::Impl::inspect_recordings(Exchange& ex) {
  std::lock_guard lock(mu);
  json out = json::array();
  for (const auto& r : state.recordings) {
    // The conversion yields the record's own fields; the address is then moved from `email` to
    // `account`.
    json j = r;
    j.erase("email");
    j["account"] = r.email;
    if (r.kind == "session") {
      json segments = json::array();
      for (const auto& o : state.recordings) {
        // A session's own row is a segment only when its segmentIndex is set; other rows join
        // through sessionRecordingId. Session A with an index, plus B and C pointing at A, lists
        // A, B and C in stored order.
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

void Service::Impl::inspect_drive(Exchange& ex) {
  std::lock_guard lock(mu);
  json files = json::array();
  for (const auto& f : state.driveFiles) {
    json j = f;
    j["path"] = dir.drive_file(f.id).string();
    files.push_back(std::move(j));
  }
  json sessions = json::array();
  // Read once, so every session is judged against the same moment.
  auto now = now_ms();
  for (const auto& s : state.uploadSessions) {
    // A session that has its Drive file does not count as expired, however old it is; without one,
    // it expires as soon as expiresAtMs equals now.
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

void Service::Impl::inspect_accounts(Exchange& ex) {
  std::lock_guard lock(mu);
  json out = json::array();
  for (const auto& a : state.accounts) out.push_back(account_json(a));
  ex.reply(200, {{"accounts", out}});
}

}  // namespace devservice
