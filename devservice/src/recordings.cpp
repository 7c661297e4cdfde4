/*
 * Keeps the recording rows of accounts, from creation to the finalized Drive file. A recording
 * session is opened, gets segments and is ended, while a plain upload is created in one call; both
 * kinds are then staged, verified and finalized by id. Handlers that take a body parse it before
 * locking mu, so a slow client does not hold up other requests, and authenticate under the lock.
 * Changes are saved before a notice goes out, and failures leave as ApiError, which the request
 * wrapper turns into the answer.
 */
#include "service_impl.h"
#include "crypto.h"

#include <algorithm>

namespace devservice {

// A recording of another account gives the same 404 as a missing one, so ids of others are not
// disclosed. The reference is to shared state: use it only while mu is held.
Recording& Service::Impl::own_recording(const Account& account, const std::string& id) {
  Recording* r = state.find_recording(id);
  if (!r || r->email != account.email) throw ApiError(404, "Unknown recording `" + id + "`");
  return *r;
}

std::string Service::Impl::new_recording_id() {
  return "rec_" + crypto::random_hex(10);
}

// The camelCase answer shared by registering, creating and staging; change notices use snake_case
// column names instead.
json Service::Impl::recording_ref(const Recording& r) {
  return {{"id", r.id}, {"status", r.status}, {"shiftId", r.shiftId}, {"sessionRecordingId", r.sessionRecordingId},
          {"segmentIndex", r.segmentIndex}};
}

// Checks run in the order shift (400), permission (403), open session (409), and the row is added
// only after them. Without a shiftId the active shift is used, and with no active shift the
// recording has none.
void Service::Impl::session_start(Exchange& ex) {
  auto body = ex.json_body();
  Body b(body);
  auto shift_id = b.optional_text("shiftId");
  auto started_at = b.nonempty_text("startedAt");
  std::lock_guard lock(mu);
  Account& account = authenticate(ex.req);
  schedule::LocalClock clock;
  json view = view_for(ex.req, account, &clock);
  const json& shift = view["shift"];
  if (shift_id) {
    const json& todays = shift["shifts"];
    bool known = std::any_of(todays.begin(), todays.end(), [&](const json& s) { return s["id"] == *shift_id; });
    if (!known) throw ApiError(400, "Unknown shift `" + *shift_id + "` for " + clock.date);
  } else if (shift["activeShift"].is_object()) {
    shift_id = shift["activeShift"]["id"].get<std::string>();
  }
  if (!view["recording"]["allowed"].get<bool>()) {
    throw ApiError(403, view["recording"]["message"].is_string() ? view["recording"]["message"].get<std::string>()
                                                                 : "Recording is not allowed now.");
  }
  // One open session per account. Only session_end moves a session out of "open" here, so a client
  // that lost its session must end it by the id in this message.
  for (const auto& r : state.recordings) {
    if (r.email == account.email && r.kind == "session" && r.status == "open") {
      throw ApiError(409, "A recording session is still open for this account (" + r.id +
                              "). End it before starting another.");
    }
  }
  Recording r;
  r.id = new_recording_id();
  r.email = account.email;
  r.kind = "session";
  r.status = "open";
  r.shiftId = shift_id;
  r.startedAt = started_at;
  r.createdAtMs = now_ms();
  state.recordings.push_back(r);
  save();
  notify_recording(r, "INSERT");
  // The view was built before the new row was added, so the quota is the one from before this
  // session.
  ex.reply(200, {{"recording", {{"id", r.id}, {"shiftId", r.shiftId}, {"status", r.status}, {"startedAt", started_at}}},
                 {"maxRecordSeconds", schedule::max_record_seconds(view, clock)},
                 {"quota", view["quota"]}});
}

// Ending a session that is no longer open changes nothing and answers its present status, so a
// repeated call succeeds.
void Service::Impl::session_end(Exchange& ex) {
  auto body = ex.json_body();
  Body b(body);
  auto id = b.nonempty_text("recordingId");
  auto mode = b.text("mode");
  if (mode != "release" && mode != "cancel") throw ApiError(400, "Field `mode` must be \"release\" or \"cancel\"");
  std::lock_guard lock(mu);
  Account& account = authenticate(ex.req);
  Recording& r = own_recording(account, id);
  if (r.kind != "session") throw ApiError(400, "Recording `" + id + "` is not a recording session");
  if (r.status == "open") {
    // Segments show up in two places: the first may sit in the session's own row, marked by
    // desktopJobId, and others are rows that point back to it.
    bool has_segments = r.desktopJobId.has_value() ||
                        std::any_of(state.recordings.begin(), state.recordings.end(),
                                    [&](const Recording& o) { return o.sessionRecordingId == r.id; });
    // Cancelling only counts while nothing was recorded: "cancel" with no segments gives
    // "cancelled", but "cancel" after one segment gives "released", as does any "release".
    r.status = mode == "cancel" && !has_segments ? "cancelled" : "released";
    save();
    notify_recording(r, "UPDATE");
  }
  ex.reply(200, {{"ok", true}, {"recording", {{"id", r.id}, {"status", r.status}}}});
}

// Ends in one of three ways: a known job updates its row, the first segment fills the session's
// own row, or a new segment row is added.
void Service::Impl::register_segment(Exchange& ex) {
  auto body = ex.json_body();
  Body b(body);
  auto job_id = b.nonempty_text("desktopJobId");
  auto duration = b.count("durationSeconds");
  auto ended_at = b.text("endedAt");
  auto size = b.count("fileSizeBytes");
  auto index = b.count("segmentIndex");
  // The index is narrowed to 32 bits below; without this check 4294967296 would be stored as 0.
  if (index > 0xffffffffull) throw ApiError(400, "Field `segmentIndex` is out of range");
  auto session_id = b.optional_text("sessionRecordingId");
  auto shift_id = b.optional_text("shiftId");
  auto started_at = b.text("startedAt");
  std::lock_guard lock(mu);
  Account& account = authenticate(ex.req);

  auto fill = [&](Recording& r) {
    r.desktopJobId = job_id;
    r.segmentIndex = static_cast<std::uint32_t>(index);
    r.durationSeconds = duration;
    r.endedAt = ended_at;
    r.fileSizeBytes = size;
    r.startedAt = started_at;
    // A missing shiftId must not erase the shift the row already has.
    if (shift_id) r.shiftId = shift_id;
  };

  // The same job registered again answers the same recording.
  for (auto& r : state.recordings) {
    // A retry refreshes the details but keeps the id and status, and sends no notice.
    if (r.email == account.email && r.desktopJobId == job_id) {
      fill(r);
      save();
      ex.reply(200, {{"recording", recording_ref(r)}});
      return;
    }
  }

  Recording* session = nullptr;
  if (session_id) {
    session = &own_recording(account, *session_id);
    // An index 0 arriving under another job id once the session has its segment falls through and
    // gets a row of its own.
    if (index == 0 && session->kind == "session" && !session->desktopJobId) {
      // The first segment is stored under the session's own recording.
      fill(*session);
      // A session that turns out to have a segment cannot stay cancelled, the same rule
      // session_end applies.
      if (session->status == "cancelled") session->status = "released";
      save();
      notify_recording(*session, "UPDATE");
      ex.reply(200, {{"recording", recording_ref(*session)}});
      return;
    }
  } else {
    // Later segments belong to the account's latest recording session.
    for (auto& r : state.recordings) {
      // Ended sessions count too, since segments may arrive after the end. With equal creation
      // times the later row wins.
      if (r.email == account.email && r.kind == "session" && (!session || r.createdAtMs >= session->createdAtMs)) {
        session = &r;
      }
    }
  }
  Recording r;
  r.id = new_recording_id();
  r.email = account.email;
  r.kind = "segment";
  r.status = "registered";
  // With no session found, the segment is stored without a link.
  if (session) {
    r.sessionRecordingId = session->id;
    r.shiftId = session->shiftId;
  }
  r.createdAtMs = now_ms();
  // Runs after the session's shift was copied, so a shiftId in the request overrides the inherited
  // one.
  fill(r);
  state.recordings.push_back(r);
  save();
  notify_recording(r, "INSERT");
  ex.reply(200, {{"recording", recording_ref(r)}});
}

// Repeating a desktopJobId returns the existing row untouched, unlike register_segment, which
// refreshes it.
void Service::Impl::create_recording(Exchange& ex) {
  auto body = ex.json_body();
  Body b(body);
  auto job_id = b.nonempty_text("desktopJobId");
  auto duration = b.count("durationSeconds");
  auto ended_at = b.text("endedAt");
  auto size = b.count("fileSizeBytes");
  auto shift_id = b.optional_text("shiftId");
  auto started_at = b.text("startedAt");
  auto title = b.text("title");
  std::lock_guard lock(mu);
  Account& account = authenticate(ex.req);
  for (auto& r : state.recordings) {
    if (r.email == account.email && r.desktopJobId == job_id) {
      ex.reply(200, {{"recording", recording_ref(r)}});
      return;
    }
  }
  Recording r;
  r.id = new_recording_id();
  r.email = account.email;
  r.kind = "upload";
  r.status = "registered";
  r.desktopJobId = job_id;
  r.durationSeconds = duration;
  r.endedAt = ended_at;
  r.fileSizeBytes = size;
  r.shiftId = shift_id;
  r.startedAt = started_at;
  r.title = title;
  r.createdAtMs = now_ms();
  state.recordings.push_back(r);
  save();
  notify_recording(r, "INSERT");
  ex.reply(200, {{"recording", recording_ref(r)}});
}

// Updates the expected size, which verify_upload later compares with the stored file, and counts
// the call. No notice is sent.
void Service::Impl::stage(Exchange& ex) {
  auto body = ex.json_body();
  Body b(body);
  auto duration = b.count("durationSeconds");
  auto ended_at = b.text("endedAt");
  auto size = b.count("fileSizeBytes");
  std::lock_guard lock(mu);
  Account& account = authenticate(ex.req);
  Recording& r = own_recording(account, ex.match(1));
  r.durationSeconds = duration;
  r.endedAt = ended_at;
  r.fileSizeBytes = size;
  ++r.stageCount;
  save();
  ex.reply(200, {{"ok", true}, {"recording", recording_ref(r)}});
}

void Service::Impl::verify_upload(Exchange& ex) {
  std::lock_guard lock(mu);
  Account& account = authenticate(ex.req);
  Recording& r = own_recording(account, ex.match(1));
  DriveFile* file = r.driveFileId ? state.find_drive_file(*r.driveFileId) : nullptr;
  // A size of 0 means none is known, so any file found will do. With 5000 expected, a file of 5000
  // bytes is stored, while one of 3000 asks for a new upload.
  bool stored = file && (r.fileSizeBytes == 0 || file->size == r.fileSizeBytes);
  // A finalized recording never asks for another upload, even if its file is no longer found.
  ex.reply(200, {{"needsUpload", !r.finalized && !stored},
                 {"needsFinalize", !r.finalized},
                 {"driveFileId", stored || r.finalized ? json(r.driveFileId) : json(nullptr)}});
}

// The file must exist, belong to this recording and have exactly the declared size before anything
// changes.
void Service::Impl::finalize(Exchange& ex) {
  auto body = ex.json_body();
  Body b(body);
  auto file_id = b.nonempty_text("driveFileId");
  auto duration = b.count("durationSeconds");
  auto size = b.count("fileSizeBytes");
  std::lock_guard lock(mu);
  Account& account = authenticate(ex.req);
  Recording& r = own_recording(account, ex.match(1));
  DriveFile* file = state.find_drive_file(file_id);
  if (!file) throw ApiError(409, "Drive file `" + file_id + "` does not exist.");
  if (file->recordingId != r.id) throw ApiError(409, "Drive file `" + file_id + "` belongs to another recording.");
  if (file->size != size) {
    throw ApiError(409, "Drive file `" + file_id + "` holds " + std::to_string(file->size) + " bytes, not " +
                            std::to_string(size) + ".");
  }
  // Finalizing again with the same file is answered as success, but a different file is refused.
  if (r.finalized && r.driveFileId != file_id) throw ApiError(409, "Recording `" + r.id + "` is already finalized.");
  // Only the first call writes, so a repeat keeps the original time and duration and sends no
  // second notice.
  if (!r.finalized) {
    r.finalized = true;
    r.finalizedAtMs = now_ms();
    r.driveFileId = file_id;
    r.durationSeconds = duration;
    r.fileSizeBytes = size;
    save();
    notify_recording(r, "UPDATE");
  }
  ex.reply(200, {{"ok", true}, {"recording", {{"id", r.id}, {"finalized", true}, {"driveFileId", r.driveFileId}}}});
}

}  // namespace devservice
