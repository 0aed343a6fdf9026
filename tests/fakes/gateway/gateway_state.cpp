/*
 * Keeps the data behind a JSON-over-HTTP service: workspaces with their tasks, device permissions
 * and blobs, plus the helpers that read a call, match its path and build a reply. Workspace
 * records are JSON values inside one State, and the accessors hand out pointers or references into
 * them, so edits take effect in place. Blobs sit in the blobs map or as files under blob_dir:
 * PutBlob writes files, GetBlob looks in both. ToJson and FromJson carry the state to and from one
 * document.
 */
#include "tests/fakes/gateway/gateway_state.h"

#include <filesystem>
#include <random>
#include <system_error>

#include "base/hash.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace fakes::internal {

std::string NowRFC3339(std::chrono::seconds from_now) {
  return base::FormatRFC3339(base::Time::NowUTC().Add(from_now));
}

// Each byte is the low 8 bits of one draw and gives two digits, so the result is twice `bytes`
// long.
std::string RandomHex(std::size_t bytes) {
  static const char* kHex = "0123456789abcdef";
  std::random_device rd;  // the kernel's random source
  std::string out;
  out.reserve(bytes * 2);
  for (std::size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xffu;
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 15]);
  }
  return out;
}

std::string NewUuid() {
  std::string h = RandomHex(16);
  // In a UUID digit 12 holds the version and digit 16 the variant, so both are set over the random
  // digits. The variant keeps two random bits: for 'e', 14 & 3 is 2, which picks 'a'.
  h[12] = '4';
  h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

// Uppercase digits are refused, so one hash has one accepted spelling.
bool IsSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view data) {
  std::string out;
  std::size_t i = 0;
  // The bound is i + 2 < size because size - 2 would wrap round for inputs under two bytes.
  for (; i + 2 < data.size(); i += 3) {
    // Without the casts, a byte from 0x80 up would be sign-extended where char is signed and
    // overwrite the bits of its neighbours.
    unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 | (unsigned char)data[i + 2];
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
  }
  if (i + 1 == data.size()) {
    unsigned v = (unsigned char)data[i] << 16;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    // Two bytes are left: "Ma" is 77 and 97, which gives the indexes 19, 22 and 4 and so "TWE=".
    unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
  }
  return out;
}

// Empty text decodes to an empty string, which is a success; malformed text gives nullopt.
std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      unsigned d = 0;
      // Padding counts in the last two places of the final group. Once one "=" is seen, any other
      // character after it fails, so "TW=E" is refused.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
      } else if (pad > 0) {
        return std::nullopt;
      } else {
        // The length 64 leaves out the array's closing NUL, so a NUL in the text is not taken for
        // a digit.
        const char* p = std::char_traits<char>::find(kB64, 64, c);
        if (!p) return std::nullopt;
        d = unsigned(p - kB64);
      }
      v = v << 6 | d;
    }
    // A pad adds six zero bits, so v spans 24 bits in every group. "TWE=" has one pad: "M" and "a"
    // are written and the third byte is dropped.
    out.push_back(char(v >> 16));
    if (pad < 2) out.push_back(char((v >> 8) & 255));
    if (pad < 1) out.push_back(char(v & 255));
  }
  return out;
}

// With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
// default handler would throw.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string DumpIndent(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

// Gives "" alike for a missing key, a value that is no string and an obj that is no object. A
// caller that must tell these apart has to check for itself, as AddTask does for "id".
std::string Str(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Reply Ok(const Json& body, int status) { return Reply{status, Dump(body)}; }

Reply Fail(int status, const std::string& message) {
  return Reply{status, Dump(Json{{"error", message}})};
}

// --- State ---------------------------------------------------------------

Json* State::Workspace(const std::string& id) {
  auto it = workspaces.find(id);
  return it == workspaces.end() ? nullptr : &*it;
}

const Json* State::Workspace(const std::string& id) const {
  auto it = workspaces.find(id);
  return it == workspaces.end() ? nullptr : &*it;
}

// Creates the record or updates it. For a known id the tasks, permissions and the rest survive: a
// second call with a new token and an empty name changes the token alone. A new workspace with no
// name is named after its id.
Json& State::PutWorkspace(const std::string& id, const std::string& token, const std::string& name) {
  Json& ws = workspaces[id];
  if (!ws.is_object() || ws.empty()) {
    ws = Json{{"id", id},
              {"name", name.empty() ? id : name},
              {"token", token},
              {"created_at", NowRFC3339()},
              {"principal", NewUuid()},
              {"local_paths", Json::object()},
              {"devices", Json::array()},
              {"strict_devices", false},
              {"tasks", Json::object()},
              {"task_logs", Json::object()},
              {"perms", Json::object()},
              {"agents", Json::object()},
              {"manifests", Json::object()},
              {"conflicts", Json::array()},
              {"env_reports", Json::object()},
              {"env_instructions", Json::array()},
              {"resumes", Json::object()}};
  } else {
    ws["token"] = token;
    if (!name.empty()) ws["name"] = name;
  }
  return ws;
}

void State::AddDevice(Json& ws, const std::string& device) {
  Json& devices = ws["devices"];
  for (const auto& d : devices) {
    if (d == device) return;
  }
  devices.push_back(device);
}

Json* State::Task(Json& ws, const std::string& id) {
  Json& tasks = ws["tasks"];
  auto it = tasks.find(id);
  return it == tasks.end() ? nullptr : &*it;
}

// Makes the log on first use, whether or not a task with this id exists. operator[] leaves null
// for a new key, which is what marks the log as not yet filled.
Json& State::TaskLog(Json& ws, const std::string& id) {
  Json& log = ws["task_logs"][id];
  if (log.is_null()) {
    log = Json{{"progress", Json::array()},
               {"activity", Json::array()},
               {"changes", nullptr},
               {"changes_state", "none"},
               {"results", Json::array()},
               {"releases", Json::array()},
               {"loop_posts", 0},
               {"permission_requests", Json::array()},
               {"boundary_requests", Json::array()},
               {"checkpoint", nullptr}};
  }
  return log;
}

Json& State::Perms(Json& ws, const std::string& device) {
  Json& p = ws["perms"][device];
  if (p.is_null()) p = Json{{"granted", Json::array()}, {"pending", Json::array()}, {"tasks", Json::object()}};
  return p;
}

// Goes through Perms, so asking about a task also creates the device's record if it had none.
Json& State::TaskPerms(Json& ws, const std::string& device, const std::string& task) {
  Json& t = Perms(ws, device)["tasks"][task];
  if (t.is_null()) t = Json{{"granted", Json::array()}, {"awaiting_approval", Json::array()}, {"boundary_ack", false}};
  return t;
}

// The checks come before the first write to ws, so a refused task leaves the workspace's list of
// tasks as it was.
base::Result<std::string> State::AddTask(Json& ws, Json task) {
  if (!task.is_object()) return base::Error::New("a task record must be a JSON object");
  std::string id = Str(task, "id");
  // Str gives "" for an id of the wrong type too; without this check a number would be silently
  // replaced by a new UUID.
  if (task.contains("id") && !task["id"].is_string()) return base::Error::New("the task's id must be a text");
  if (id.empty()) {
    id = NewUuid();
    task["id"] = id;
  }
  if (Task(ws, id)) return base::Error::New("a task with id " + id + " exists already");
  if (Str(task, "workspace_id").empty()) task["workspace_id"] = ws["id"];
  if (Str(task, "status").empty()) task["status"] = "pending";
  if (!task.contains("text")) task["text"] = "";
  std::string now = NowRFC3339();
  if (!task.contains("issued_at")) task["issued_at"] = now;
  if (!task.contains("queued_at")) task["queued_at"] = now;
  // `id` is a copy of its own, so it stays usable after the task is moved away.
  ws["tasks"][id] = std::move(task);
  TaskLog(ws, id);
  return id;
}

namespace {

// A workspace's blob folder: named by the hash of its id, which may hold
// any character.
std::string BlobFolder(const std::string& dir, const std::string& ws) { return dir + "/" + base::Sha256Hex(ws); }

}  // namespace

// With no blob_dir set, the first call makes a temporary folder and flags it, so that
// DropTempBlobs may delete it later.
base::Error State::PutBlob(const std::string& ws, const std::string& key, std::string bytes) {
  if (blob_dir.empty()) {
    auto made = platform::MakeTempDir(platform::TempDir(), "fake-gateway-blobs-");
    if (!made.ok()) return made.error();
    blob_dir = *made;
    blob_dir_is_temp = true;
  }
  const std::string folder = BlobFolder(blob_dir, ws);
  if (base::Error e = platform::MkdirAll(folder, 0700)) return e;
  return platform::WriteFileAtomic(folder + "/" + key, bytes, 0600, platform::Flush::kNotDurable);
}

// The map is searched first, so its entry wins over a file with the same key. A file that cannot
// be read looks the same as a missing blob.
std::optional<std::string> State::GetBlob(const std::string& ws, const std::string& key) const {
  if (auto w = blobs.find(ws); w != blobs.end()) {
    if (auto b = w->second.find(key); b != w->second.end()) return b->second;
  }
  if (blob_dir.empty()) return std::nullopt;
  auto data = platform::ReadFile(BlobFolder(blob_dir, ws) + "/" + key);
  if (!data.ok()) return std::nullopt;
  return std::move(*data);
}

base::Error State::MoveBlobsToDir() {
  // Leaving early here also keeps PutBlob from making a temporary folder for this move.
  if (blob_dir.empty()) return {};
  for (const auto& [ws, m] : blobs) {
    for (const auto& [key, bytes] : m) {
      if (base::Error e = PutBlob(ws, key, bytes)) return e;
    }
  }
  // Cleared after every write has succeeded. On an error the map still holds all its blobs, and a
  // repeated call writes them again.
  blobs.clear();
  return {};
}

// A folder that is not flagged as temporary is left alone. Clearing blob_dir lets the next PutBlob
// make a fresh folder.
void State::DropTempBlobs() {
  if (!blob_dir_is_temp) return;
  std::error_code ignored;
  std::filesystem::remove_all(blob_dir, ignored);
  blob_dir.clear();
  blob_dir_is_temp = false;
}

// The document holds the blobs of the map; those stored as files under blob_dir are not written
// into it.
Json State::ToJson() const {
  Json blobs_json = Json::object();
  for (const auto& [ws, m] : blobs) {
    Json& w = blobs_json[ws];
    // A workspace with no blobs would otherwise stay null, and FromJson refuses an entry that is
    // not an object.
    w = Json::object();
    for (const auto& [hash, bytes] : m) w[hash] = Base64Encode(bytes);
  }
  return Json{{"workspaces", workspaces},
              {"pair_sessions", pair_sessions},
              {"manifest_seq", manifest_seq},
              {"blobs", blobs_json}};
}

// Reads into `next` and replaces this State at the end, so an error leaves it untouched. A wrong
// type for "workspaces" or "blobs" is an error, while for "pair_sessions" or "manifest_seq" the
// value is passed over.
base::Error State::FromJson(const Json& doc) {
  if (!doc.is_object()) return base::Error::New("the state is not a JSON object");
  State next;
  if (doc.contains("workspaces")) {
    if (!doc["workspaces"].is_object()) return base::Error::New("\"workspaces\" is not an object");
    next.workspaces = doc["workspaces"];
    for (auto& [id, ws] : next.workspaces.items()) {
      if (!ws.is_object() || Str(ws, "token").empty()) {
        return base::Error::New("workspace " + id + " has no token");
      }
      // Fill what an older or hand-written file may lack.
      Json full = Json::object();
      // The defaults come from a scratch State, because in `next` the record exists already and
      // PutWorkspace would add no missing fields. The file's own keys then overwrite the defaults,
      // top level only: a record with just a token and tasks keeps both and gains an empty
      // "perms".
      State tmp;
      full = tmp.PutWorkspace(id, Str(ws, "token"), Str(ws, "name"));
      for (auto& [k, v] : ws.items()) full[k] = v;
      ws = std::move(full);
    }
  }
  if (doc.contains("pair_sessions") && doc["pair_sessions"].is_object()) next.pair_sessions = doc["pair_sessions"];
  if (doc.contains("manifest_seq") && doc["manifest_seq"].is_number_integer()) {
    next.manifest_seq = doc["manifest_seq"].get<long>();
  }
  if (doc.contains("blobs")) {
    if (!doc["blobs"].is_object()) return base::Error::New("\"blobs\" is not an object");
    for (const auto& [ws, m] : doc["blobs"].items()) {
      if (!m.is_object()) return base::Error::New("blobs of " + ws + " are not an object");
      for (const auto& [hash, b64] : m.items()) {
        auto bytes = b64.is_string() ? Base64Decode(b64.get<std::string>()) : std::nullopt;
        if (!bytes) return base::Error::New("blob " + hash + " is not base64");
        next.blobs[ws][hash] = std::move(*bytes);
      }
    }
  }
  // The document does not name the blob folder, so it is carried over; otherwise GetBlob would
  // lose the files in it and DropTempBlobs could not remove it.
  next.blob_dir = blob_dir;
  next.blob_dir_is_temp = blob_dir_is_temp;
  *this = std::move(next);
  return {};
}

// --- Calls and routes ----------------------------------------------------

std::string Call::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

std::string Call::Bearer() const {
  std::string h = Header("Authorization");
  // The scheme is compared without regard to case and includes its space: "bearer abc" gives
  // "abc".
  if (h.size() < 7 || !base::EqualFold(std::string_view(h).substr(0, 7), "Bearer ")) return "";
  return h.substr(7);
}

std::string Call::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

std::string Call::Query(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? "" : it->second;
}

// Tells a parameter given with an empty value from one not given, which Query cannot.
bool Call::HasQuery(const std::string& name) const { return query.count(name) > 0; }

// Moves the body out when the call owns it, to spare a copy; a later call then returns "". Without
// an owned body it copies, and can be repeated.
std::string Call::TakeBody() {
  if (owned_body == nullptr) return std::string(body);
  std::string out = std::move(*owned_body);
  owned_body = nullptr;
  // The view is emptied as well, since it must not go on pointing at text that has been moved
  // away.
  body = {};
  return out;
}

// The next "/"-separated segment of `rest`, taken off its front.
static std::string_view NextSegment(std::string_view& rest) {
  std::size_t j = rest.find('/');
  std::string_view seg = rest.substr(0, j);
  rest = j == std::string_view::npos ? std::string_view() : rest.substr(j + 1);
  return seg;
}

bool MatchPattern(std::string_view pattern, std::string_view path, std::map<std::string, std::string>* params) {
  if (!pattern.empty() && pattern.back() == '*') {
    std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    if (prefix.find('{') == std::string_view::npos) return path.substr(0, prefix.size()) == prefix;
  }
  const bool rest = pattern == "*" || pattern.ends_with("/*");
  if (rest) pattern.remove_suffix(pattern.size() == 1 ? 1 : 2);
  std::map<std::string, std::string> found;
  // Both texts split at every "/" (an empty text is one empty segment).
  bool more_p = true, more_x = true;
  while (more_p) {
    // Looked up before NextSegment, which leaves an empty text both after the last segment and
    // before an empty one. The flags are what tell "/a" from "/a/".
    more_p = pattern.find('/') != std::string_view::npos;
    std::string_view p = NextSegment(pattern);
    if (!more_x) return false;
    more_x = path.find('/') != std::string_view::npos;
    std::string_view x = NextSegment(path);
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      // A placeholder needs a segment with text in it, so "/w/" does not match "/w/{id}".
      if (x.empty()) return false;
      if (params) found[std::string(p.substr(1, p.size() - 2))] = std::string(x);
    } else if (p != x) {
      return false;
    }
  }
  if (more_x && !rest) return false;
  // Written on a full match, so a failed try leaves the caller's map as it was.
  if (params) *params = std::move(found);
  return true;
}

// Checks the shape of the path; the last segment may be any text that is not empty, not just a
// hash.
bool IsBlobPath(std::string_view path) { return MatchPattern("/api/workspaces/{ws}/blobs/{sha}", path, nullptr); }

}  // namespace fakes::internal
