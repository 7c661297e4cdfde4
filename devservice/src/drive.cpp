/*
 * Plays Google Drive's side of a resumable upload. upload_session() creates a session with an
 * empty part file and hands out its address; drive_put() then takes the bytes, either whole or in
 * chunks. It checks the request under `mu`, writes to disk with the lock released and the id held
 * in `busyUploads`, and locks again to record the result. A session's `received` is the number of
 * bytes kept in the part file and the place where the next chunk must start. A complete part file
 * is hashed, moved among the Drive files and linked to its session.
 */
#include "service_impl.h"
#include "crypto.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

namespace devservice {

// Drive keeps the bytes of a resumable upload in units of this size.
constexpr std::uint64_t kDriveUnit = 256 * 1024;

// The end time itself counts as expired, so setting `expiresAtMs` to the present closes an address
// at once.
bool Service::Impl::upload_expired(const UploadSession& s) const {
  return s.expiresAtMs <= now_ms();
}

std::string Service::Impl::upload_url(const std::string& session_id) const {
  return "http://127.0.0.1:" + std::to_string(port) + "/upload/drive/v3/files?uploadType=resumable&upload_id=" +
         session_id;
}

json Service::Impl::drive_file_json(const DriveFile& f) {
  return {{"kind", "drive#file"}, {"id", f.id}, {"name", f.name}, {"mimeType", f.mimeType}, {"size", f.size}};
}

void Service::Impl::upload_session(Exchange& ex) {
  auto body = ex.json_body();
  Body b(body);
  auto file_name = b.nonempty_text("fileName");
  auto size = b.count("fileSize");
  if (size > opt.maxUploadBytes) {
    throw ApiError(413, "Declared upload size " + std::to_string(size) + " is larger than the limit of " +
                            std::to_string(opt.maxUploadBytes) + " bytes");
  }
  auto mime = b.nonempty_text("mimeType");
  std::lock_guard lock(mu);
  Account& account = authenticate(ex.req);
  Recording& r = own_recording(account, ex.match(1));
  // The conditional yields a temporary copy, which the reference keeps alive. Changes to the
  // account's drive data would not show in it.
  const json& drive = account.data.contains("drive") ? account.data["drive"] : json::object();
  if (!drive.is_object() || !drive.value("connected", false)) {
    throw ApiError(409, "Google Drive is not connected for this account.");
  }
  if (drive.value("storageFull", false)) throw ApiError(409, "Google Drive storage is full.");
  // Fills in a size that is still unknown; a later session does not replace one already set.
  if (r.fileSizeBytes == 0) r.fileSizeBytes = size;
  UploadSession s;
  s.id = crypto::random_hex(16);
  s.recordingId = r.id;
  s.email = account.email;
  s.fileName = file_name;
  s.mimeType = mime;
  s.declaredSize = size;
  s.createdAtMs = now_ms();
  s.expiresAtMs = s.createdAtMs + opt.uploadSessionLifetimeSeconds * 1000;
  // Leaves an empty part file behind. Chunks open it with "r+b", which fails when the file does
  // not exist.
  std::ofstream(dir.upload_part(s.id), std::ios::binary | std::ios::trunc);
  state.uploadSessions.push_back(s);
  save();
  ex.reply(200, {{"uploadUrl", upload_url(s.id)}});
}

void Service::Impl::drive_put(Exchange& ex) {
  const std::string id = ex.req.get_param_value("upload_id");
  enum class Mode { Whole, Query, Chunk } mode = Mode::Whole;
  std::uint64_t first = 0, last = 0, total = 0;
  if (ex.req.has_header("Content-Range")) {
    // At most 19 digits per number, which parse_u64 accepts, so its results can be dereferenced
    // below without a check.
    static const std::regex chunk_re(R"(^bytes (\d{1,19})-(\d{1,19})/(\d{1,19})$)");
    static const std::regex query_re(R"(^bytes \*/(\d{1,19}|\*)$)");
    std::string range = ex.req.get_header_value("Content-Range");
    std::smatch m;
    if (std::regex_match(range, m, chunk_re)) {
      mode = Mode::Chunk;
      first = *parse_u64(m[1].str());
      last = *parse_u64(m[2].str());
      total = *parse_u64(m[3].str());
      // `last` is inclusive, so for a total of 1000 the highest allowed value is 999.
      if (first > last || last >= total) throw ApiError(400, "Content-Range " + range + " is not a valid range");
    } else if (std::regex_match(range, m, query_re)) {
      mode = Mode::Query;
    } else {
      throw ApiError(400, "Malformed Content-Range header: " + range);
    }
  }

  std::unique_lock lock(mu);
  UploadSession* s = state.find_upload_session(id);
  if (!s) throw ApiError(404, "Upload session not found");
  if (s->driveFileId) {
    // A finished upload answers its file again, as Drive does.
    DriveFile* f = state.find_drive_file(*s->driveFileId);
    if (f) {
      ex.reply(200, drive_file_json(*f));
      return;
    }
  }
  // Comes after the finished case, so a completed upload still answers its file once its address
  // has expired.
  if (upload_expired(*s)) throw ApiError(410, "Upload session expired");
  if (busyUploads.count(id)) throw ApiError(409, "Another request is writing to this upload session");
  // Range names the last byte held, not the count: 262144 bytes give "bytes=0-262143". With
  // nothing received the header is left out, as a range cannot express zero bytes.
  auto received_range = [](std::uint64_t received) {
    httplib::Headers h;
    if (received > 0) h.emplace("Range", "bytes=0-" + std::to_string(received - 1));
    return h;
  };
  if (mode == Mode::Query) {
    for (const auto& [k, v] : received_range(s->received)) ex.res.set_header(k, v);
    ex.res.status = 308;
    return;
  }
  if (mode == Mode::Chunk) {
    if (total > opt.maxUploadBytes) {
      throw ApiError(413, "Content-Range total " + std::to_string(total) + " is larger than the limit of " +
                              std::to_string(opt.maxUploadBytes) + " bytes");
    }
    // A declared size of 0 means not known yet; the first accepted chunk then sets it from its
    // total.
    if (s->declaredSize != 0 && total != s->declaredSize) {
      throw ApiError(400, "Content-Range total " + std::to_string(total) + " differs from the declared size " +
                              std::to_string(s->declaredSize));
    }
    // Chunks must join up without a gap or overlap. The error carries the Range header, so the
    // client can see where to go on.
    if (first != s->received) {
      throw ApiError(400, "Chunk starts at byte " + std::to_string(first) + " but the upload expects byte " +
                              std::to_string(s->received),
                     received_range(s->received));
    }
    // Catches a mismatch before the body is read. A request without Content-Length is measured
    // after reading instead.
    if (ex.req.has_header("Content-Length")) {
      auto length = parse_u64(ex.req.get_header_value("Content-Length"));
      if (!length || *length != last - first + 1) {
        throw ApiError(400, "Content-Length does not match Content-Range");
      }
    }
  }
  // Copied while the lock is held: once it is released, other requests may change the session
  // list, and `s` must not be used again.
  const std::uint64_t declared = s->declaredSize;
  const std::uint64_t start = mode == Mode::Chunk ? first : 0;
  const std::uint64_t previous = s->received;
  // Done under the same lock as the busy check above, so two requests cannot both get past it for
  // one id.
  busyUploads.insert(id);
  lock.unlock();
  // Frees the id on return and on exceptions alike. Its destructor locks `mu`, so a lock taken
  // further down must be gone by then; those guards are declared later and are therefore destroyed
  // first.
  struct Release {
    Impl& impl;
    std::string id;
    ~Release() {
      std::lock_guard l(impl.mu);
      impl.busyUploads.erase(id);
    }
  } release{*this, id};

  // A whole-file upload goes to a file of its own, so that bytes already
  // received stay intact if it fails.
  const auto part = dir.upload_part(id);
  auto target = part;
  if (mode == Mode::Whole) target += ".whole";
  // "wb" starts an empty file, while "r+b" keeps the earlier chunks and allows writing behind
  // them.
  std::FILE* out = std::fopen(target.c_str(), mode == Mode::Whole ? "wb" : "r+b");
  if (!out) throw std::runtime_error("cannot open " + target.string());
  std::setvbuf(out, nullptr, _IOFBF, 1 << 20);
  std::uint64_t written = 0;
  bool write_failed = false;
  // Puts the disk back as it was before this request, whether `out` is still open or not. File
  // errors go into `ec`, so they do not replace the error being reported.
  auto rollback = [&] {
    if (out) std::fclose(out);
    out = nullptr;
    std::error_code ec;
    if (mode == Mode::Whole) {
      std::filesystem::remove(target, ec);
    } else {
      std::filesystem::resize_file(part, previous, ec);
    }
  };
  try {
    if (fseeko(out, static_cast<off_t>(start), SEEK_SET) != 0) throw std::runtime_error("cannot seek in upload");
    // A chunk may bring just its announced length: 0-262143 allows 262144 bytes. A whole file is
    // held to its declared size, or to the general limit if none was declared.
    std::uint64_t limit = mode == Mode::Chunk ? last - first + 1 : (declared ? declared : opt.maxUploadBytes);
    ex.read_body(
        [&](const char* data, std::size_t size) {
          // After a failed write the rest of the body is dropped, and the error is raised once the
          // file is closed.
          if (write_failed) return;
          if (std::fwrite(data, 1, size, out) != size) write_failed = true;
          written += size;
        },
        limit);
    // Buffered bytes may reach the disk only now, so a full disk can show up here rather than in
    // fwrite.
    if (std::fflush(out) != 0) write_failed = true;
  } catch (...) {
    rollback();
    throw;
  }
  std::fclose(out);
  out = nullptr;
  if (write_failed) {
    rollback();
    throw std::runtime_error("cannot write upload data to disk");
  }
  // The body must fill the announced range exactly. Otherwise the part file goes back to
  // `previous` bytes, and the client can send the chunk again.
  if (mode == Mode::Chunk && (ex.overLimit || written != last - first + 1)) {
    rollback();
    throw ApiError(400, "Chunk holds " + std::to_string(ex.bodyBytes) + " bytes but Content-Range announces " +
                            std::to_string(last - first + 1));
  }
  if (mode == Mode::Whole) {
    if (written == 0 || ex.overLimit || (declared != 0 && written != declared)) {
      rollback();
      if (written == 0) throw ApiError(400, "Upload body is empty");
      throw ApiError(400, "Upload holds " + std::to_string(ex.bodyBytes) + " bytes but the session expects " +
                              std::to_string(declared));
    }
    // Takes the place of the chunks received so far. Setting `total` to `written` makes the
    // completeness test below hold for a whole upload.
    std::filesystem::rename(target, part);
    total = written;
  }

  const std::uint64_t received = start + written;
  if (received == total) {
    // The file is complete: hash it (before taking the lock, it may be
    // large) and move it among the Drive files.
    std::string sha = crypto::sha256_file_hex(part);
    std::string file_id = "1" + crypto::random_hex(16);
    std::filesystem::rename(part, dir.drive_file(file_id));
    std::lock_guard l(mu);
    // Looked up again because the lock was released in between.
    UploadSession* session = state.find_upload_session(id);
    if (!session) throw std::runtime_error("upload session vanished");
    DriveFile f;
    f.id = file_id;
    f.name = session->fileName;
    f.mimeType = session->mimeType;
    f.size = total;
    f.sha256 = sha;
    f.recordingId = session->recordingId;
    f.uploadSessionId = session->id;
    f.createdAtMs = now_ms();
    session->received = total;
    session->declaredSize = total;
    session->driveFileId = file_id;
    // A recording that is already finalized keeps the file it has.
    if (Recording* r = state.find_recording(session->recordingId); r && !r->finalized) r->driveFileId = file_id;
    state.driveFiles.push_back(f);
    save();
    ex.reply(200, drive_file_json(f));
    return;
  }
  // Like Drive, a chunk that does not end the file is kept only up to its last
  // whole 256 KiB unit; the 308 answer names what was kept.
  const std::uint64_t kept = std::max(previous, received / kDriveUnit * kDriveUnit);
  // Cuts the file to the length that `received` will state. With 262144 bytes before and 600000
  // now, two units fit, so 524288 are kept and the client must send the rest again.
  if (kept < received) {
    std::error_code ec;
    std::filesystem::resize_file(part, kept, ec);
    if (ec) throw std::runtime_error("cannot trim upload data: " + ec.message());
  }
  std::lock_guard l(mu);
  UploadSession* session = state.find_upload_session(id);
  if (!session) throw std::runtime_error("upload session vanished");
  session->received = kept;
  if (session->declaredSize == 0) session->declaredSize = total;
  save();
  for (const auto& [k, v] : received_range(kept)) ex.res.set_header(k, v);
  ex.res.status = 308;
}

}  // namespace devservice
