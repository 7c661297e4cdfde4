/*
 * Holds the service's data as plain in-memory collections and moves it between memory, the JSON
 * state file and seed documents. Loading and saving go through the State conversions, and changes
 * reach the disk only when save_state is called. DataDir::create has to come before the first
 * save, because saving does not make the folder. reconcile_uploads belongs after loading, since it
 * compares the loaded byte counts with the part files. Lookups hand out pointers into the vectors,
 * through which callers edit records in place.
 */
#include "state.h"

#include "crypto.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace devservice {

// Wall-clock time, because these values are stored and compared again after a restart, which a
// steady clock would not allow.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The token maps become JSON objects keyed by hash. A new State member has to be added both here
// and in from_json, or it is lost on restart.
void to_json(json& j, const State& v) {
  j = json{{"formatVersion", 1},
           {"accounts", v.accounts},
           {"accessTokens", v.accessTokens},
           {"refreshTokens", v.refreshTokens},
           {"recordings", v.recordings},
           {"uploadSessions", v.uploadSessions},
           {"driveFiles", v.driveFiles},
           {"update", v.update}};
}

// Missing keys leave their collection empty, while a value of the wrong type throws. Everything is
// read into fresh first, so v stays untouched on a throw.
void from_json(const json& j, State& v) {
  State fresh;
  fresh.accounts = j.value("accounts", fresh.accounts);
  fresh.accessTokens = j.value("accessTokens", fresh.accessTokens);
  fresh.refreshTokens = j.value("refreshTokens", fresh.refreshTokens);
  fresh.recordings = j.value("recordings", fresh.recordings);
  fresh.uploadSessions = j.value("uploadSessions", fresh.uploadSessions);
  fresh.driveFiles = j.value("driveFiles", fresh.driveFiles);
  fresh.update = j.value("update", json::object());
  v = std::move(fresh);
}

namespace {
// Gives the first match or nullptr. The pointer goes stale once the vector grows or loses
// elements, so don't hold it across a push_back.
template <typename T>
T* find_by(std::vector<T>& items, auto pred) {
  auto it = std::find_if(items.begin(), items.end(), pred);
  return it == items.end() ? nullptr : &*it;
}
}  // namespace

Account* State::find_account(const std::string& email) {
  return find_by(accounts, [&](const Account& a) { return a.email == email; });
}
Recording* State::find_recording(const std::string& id) {
  return find_by(recordings, [&](const Recording& r) { return r.id == id; });
}
UploadSession* State::find_upload_session(const std::string& id) {
  return find_by(uploadSessions, [&](const UploadSession& s) { return s.id == id; });
}
DriveFile* State::find_drive_file(const std::string& id) {
  return find_by(driveFiles, [&](const DriveFile& f) { return f.id == id; });
}

// Can be run on every start: existing folders are kept and only their permissions are set again.
void DataDir::create() const {
  namespace fs = std::filesystem;
  fs::create_directories(uploads_dir());
  fs::create_directories(files_dir());
  // Tokens' hashes and recordings: the owner's alone, also in a folder made
  // by an older version.
  constexpr auto kFolder = fs::perms::owner_all;
  constexpr auto kFile = fs::perms::owner_read | fs::perms::owner_write;
  for (const auto& folder : {root, root / "drive", uploads_dir(), files_dir()}) fs::permissions(folder, kFolder);
  for (const auto& folder : {uploads_dir(), files_dir()}) {
    // Not recursive, and subfolders are skipped: owner read and write without execute would make a
    // folder impossible to enter.
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.is_regular_file()) fs::permissions(entry.path(), kFile);
    }
  }
  if (fs::exists(state_file())) fs::permissions(state_file(), kFile);
}

State load_state(const DataDir& dir) {
  std::ifstream in(dir.state_file(), std::ios::binary);
  if (!in) return State{};
  try {
    // Malformed JSON and wrongly typed values both arrive as json::exception, so one handler
    // covers them.
    return json::parse(in).get<State>();
  } catch (const json::exception& e) {
    throw std::runtime_error("cannot read " + dir.state_file().string() + ": " + e.what());
  }
}

void save_state(const DataDir& dir, const State& state) {
  auto target = dir.state_file();
  auto temp = target;
  // Appends to the name, giving "state.json.tmp" in the same folder; a rename stays within one
  // file system and replaces the old file in one step.
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + temp.string());
    out << json(state).dump(2) << '\n';
    // Buffered write errors show up only on flushing, so the check has to follow it. Throwing here
    // leaves the previous state file in place.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + temp.string());
  }
  // Done before the rename, so the state file never appears under its real name with wider
  // permissions.
  std::filesystem::permissions(temp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::rename(temp, target);
}

// With 500 bytes recorded, a part file of 700 is cut to 500, one of 300 lowers received to 300,
// and a missing one sets it to 0. Finished sessions are skipped. The caller has to save the
// result.
void reconcile_uploads(const DataDir& dir, State& state) {
  for (auto& session : state.uploadSessions) {
    if (session.driveFileId) continue;
    auto part = dir.upload_part(session.id);
    std::error_code ec;
    auto on_disk = std::filesystem::exists(part, ec) ? std::filesystem::file_size(part, ec) : 0;
    // On failure file_size returns the largest possible value, which would otherwise take the
    // truncating branch.
    if (ec) on_disk = 0;
    if (on_disk > session.received) {
      // A chunk was being written when the process stopped; it was never
      // acknowledged, so it is dropped.
      std::filesystem::resize_file(part, session.received);
    } else {
      session.received = on_disk;
    }
  }
}

namespace {

void require(bool ok, const std::string& message) {
  if (!ok) throw std::runtime_error("seed: " + message);
}

}  // namespace

// Entries take effect one by one, so when a later one throws, the earlier ones are already in
// state.
void apply_seed(State& state, const json& seed) {
  require(seed.is_object(), "the document must be a JSON object");
  if (auto it = seed.find("accounts"); it != seed.end()) {
    require(it->is_array(), "`accounts` must be an array");
    for (const auto& entry : *it) {
      require(entry.is_object(), "every account must be an object");
      // contains must come first: reading a missing key of a const json with [] is undefined.
      require(entry.contains("email") && entry["email"].is_string() && !entry["email"].get<std::string>().empty(),
              "every account needs a text `email`");
      Account account;
      account.email = entry["email"].get<std::string>();
      // A plain password wins when both forms are given.
      if (auto pw = entry.find("password"); pw != entry.end()) {
        require(pw->is_string() && !pw->get<std::string>().empty(),
                "`password` of " + account.email + " must be a non-empty text");
        account.passwordHash = crypto::hash_password(pw->get<std::string>());
      } else if (auto hashed = entry.find("passwordHash"); hashed != entry.end()) {
        require(hashed->is_string(), "`passwordHash` of " + account.email + " must be a text");
        account.passwordHash = hashed->get<std::string>();
      } else {
        require(false, "account " + account.email + " needs `password` or `passwordHash`");
      }
      // The whole entry is kept, unknown keys included, so both password fields must be erased or
      // the plain text would end up in the state file.
      account.data = entry;
      account.data.erase("password");
      account.data.erase("passwordHash");
      if (!account.data.contains("userId")) {
        // Derived from the address, so seeding the same account again gives the same id.
        account.data["userId"] = "usr_" + crypto::sha256_hex(account.email).substr(0, 16);
      }
      if (!account.data.contains("profile") || !account.data["profile"].is_object()) {
        account.data["profile"] = json::object();
      }
      if (!account.data["profile"].contains("id")) {
        // The "profile:" prefix gives the profile id a different digest from the user id.
        account.data["profile"]["id"] = "prof_" + crypto::sha256_hex("profile:" + account.email).substr(0, 16);
      }
      require(!account.data.contains("shifts") || account.data["shifts"].is_array(),
              "`shifts` of " + account.email + " must be an array");
      // Replaced as a whole, so data the new entry lacks is gone. If an address occurs twice in
      // one seed, the last entry wins.
      if (auto* existing = state.find_account(account.email)) {
        *existing = std::move(account);
      } else {
        state.accounts.push_back(std::move(account));
      }
    }
  }
  if (auto it = seed.find("update"); it != seed.end()) {
    require(it->is_object(), "`update` must be an object keyed by platform");
    for (const auto& [platform, info] : it->items()) {
      require(info.is_object(), "`update." + platform + "` must be an object");
      // Platforms the seed doesn't name keep their present answer.
      state.update[platform] = info;
    }
  }
}

}  // namespace devservice
