/*
 * Decodes git's index bytes into entries and gives up with a reason at the first thing it cannot
 * vouch for. ReadGitIndex loads the whole file through one descriptor and passes the bytes to
 * ParseGitIndex, which checks the header and the checksum before it walks the entries and then the
 * extensions. One pointer moves forward through all of this, and each step is bounded by `end`,
 * the start of the checksum. The previous entry's name is carried along, so entries must be
 * decoded in order.
 */
#include "changes/git_index.h"

#include <cstring>

#include "base/hash.h"
#include "changes/safe_fs.h"

namespace changes {
namespace {

constexpr std::size_t kSha1Len = 20;
constexpr std::size_t kEntryFixed = 62;  // stat data, object name and flags
constexpr std::size_t kMaxIndexBytes = 512u << 20;

constexpr uint16_t kAssumeValid = 0x8000;
constexpr uint16_t kExtended = 0x4000;
constexpr uint16_t kStageMask = 0x3000;
constexpr uint16_t kNameMask = 0x0fff;
// This and the next are bits of the second flags word, so sharing the value 0x4000 with kExtended
// is no clash.
constexpr uint16_t kSkipWorktree = 0x4000;
constexpr uint16_t kIntentToAdd = 0x2000;

uint32_t Be32(const unsigned char* p) {
  // Widening before the shift matters: a byte of 0x80 or more moved up by 24 would not fit a
  // signed int.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

std::optional<GitIndex> Refuse(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return std::nullopt;
}

// git's offset varint: each continuation adds one before shifting, so every
// value has exactly one encoding. False on overflow or past `end`.
bool DecodeVarint(const unsigned char** at, const unsigned char* end, uint64_t* out) {
  const unsigned char* p = *at;
  if (p >= end) return false;
  unsigned char c = *p++;
  uint64_t val = c & 127;
  while (c & 128) {
    val += 1;
    // A value with any of its top seven bits set would lose them in the shift below. As an example
    // of the added one, the bytes 0x80 0x00 give 0, then 1, then 1 << 7 = 128.
    if (val == 0 || (val >> 57) != 0) return false;
    if (p >= end) return false;
    c = *p++;
    val = (val << 7) + (c & 127);
  }
  *at = p;
  *out = val;
  return true;
}

std::string HexOf(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

}  // namespace

std::optional<GitIndex> ParseGitIndex(std::string_view bytes, std::string* why) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // Twelve header bytes and the checksum must be there before either is read.
  if (bytes.size() < 12 + kSha1Len) return Refuse(why, "too short");
  if (std::memcmp(data, "DIRC", 4) != 0) return Refuse(why, "not an index");
  GitIndex idx;
  idx.version = static_cast<int>(Be32(data + 4));
  if (idx.version < 2 || idx.version > 4) return Refuse(why, "version " + std::to_string(idx.version));
  const unsigned char* end = data + bytes.size() - kSha1Len;
  {
    // An index written with index.skipHash ends in zeros: nothing to check
    // it by. A SHA-256 repository's index does not match a SHA-1 either.
    base::Sha1 h;
    h.Update(std::string_view(bytes.data(), bytes.size() - kSha1Len));
    if (h.HexDigest() != HexOf(end, kSha1Len)) return Refuse(why, "checksum");
  }
  const uint32_t count = Be32(data + 8);
  // The count comes from the file, so it is held against the smallest entry size before memory is
  // reserved: 1000 bytes allow at most 16 entries.
  if (count > (bytes.size() / kEntryFixed)) return Refuse(why, "entry count");
  idx.entries.reserve(count);
  const unsigned char* p = data + 12;
  std::string last;  // the previous name (version 4 compresses against it)
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* start = p;
    if (static_cast<std::size_t>(end - p) < kEntryFixed) return Refuse(why, "truncated entry");
    GitIndexEntry e;
    e.ctime_s = Be32(p);
    e.ctime_ns = Be32(p + 4);
    e.mtime_s = Be32(p + 8);
    e.mtime_ns = Be32(p + 12);
    e.dev = Be32(p + 16);
    e.ino = Be32(p + 20);
    e.mode = Be32(p + 24);
    e.uid = Be32(p + 28);
    e.gid = Be32(p + 32);
    e.size = Be32(p + 36);
    // Bytes 40 to 59 are the object name, which is not kept.
    const uint16_t flags = Be16(p + 60);
    p += kEntryFixed;
    if (flags & kAssumeValid) return Refuse(why, "assume-valid entry");
    e.stage = (flags & kStageMask) >> 12;
    if (flags & kExtended) {
      if (idx.version < 3) return Refuse(why, "extended flags in version 2");
      if (end - p < 2) return Refuse(why, "truncated entry");
      const uint16_t ext = Be16(p);
      p += 2;
      if (ext & kSkipWorktree) return Refuse(why, "skip-worktree entry");
      if (ext & kIntentToAdd) return Refuse(why, "intent-to-add entry");
      if (ext != 0) return Refuse(why, "unknown entry flags");
    }
    const std::size_t nameLen = flags & kNameMask;
    if (idx.version == 4) {
      uint64_t strip = 0;
      // `strip` is taken off the end of the previous name: after `dir/b.txt`, strip 4 and `c.txt`
      // give `dir/bc.txt`. A strip larger than the name would wrap the size in the resize below.
      if (!DecodeVarint(&p, end, &strip) || strip > last.size()) return Refuse(why, "bad name prefix");
      const void* nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
      if (nul == nullptr) return Refuse(why, "unterminated name");
      const auto* z = static_cast<const unsigned char*>(nul);
      last.resize(last.size() - strip);
      last.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(z - p));
      p = z + 1;
    } else {
      const void* nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
      if (nul == nullptr) return Refuse(why, "unterminated name");
      const auto* z = static_cast<const unsigned char*>(nul);
      last.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(z - p));
      // Entries are padded with 1 to 8 zero bytes to a multiple of 8.
      const std::size_t used = static_cast<std::size_t>(z - start);
      // With `a.txt`, used is 62 + 5 = 67 and padded is 72; used 72 becomes 80, so the name's
      // terminator always has room.
      const std::size_t padded = (used + 8) & ~std::size_t{7};
      if (padded > static_cast<std::size_t>(end - start)) return Refuse(why, "truncated entry");
      for (std::size_t k = used; k < padded; ++k) {
        if (start[k] != 0) return Refuse(why, "bad padding");
      }
      p = start + padded;
    }
    // Twelve bits cannot hold a length above 4095, so at that value the terminator alone decides.
    // In version 4 the field is compared with the rebuilt name, not its stored tail.
    if (nameLen != kNameMask && nameLen != last.size()) return Refuse(why, "name length");
    if (last.empty()) return Refuse(why, "empty name");
    const uint32_t type = e.mode & 0170000;
    if (type != 0100000 && type != 0120000 && type != 0160000) return Refuse(why, "entry mode");
    e.path = last;
    idx.entries.push_back(std::move(e));
  }
  // Extensions: an upper-case first letter marks one a reader may pass
  // over; every other one changes what the entries mean.
  while (p < end) {
    if (end - p < 8) return Refuse(why, "truncated extension");
    const std::string sig(reinterpret_cast<const char*>(p), 4);
    const uint32_t size = Be32(p + 4);
    p += 8;
    if (size > static_cast<std::size_t>(end - p)) return Refuse(why, "truncated extension");
    if (!(sig[0] >= 'A' && sig[0] <= 'Z')) return Refuse(why, "extension " + sig);
    p += size;
  }
  return idx;
}

std::optional<ReadIndex> ReadGitIndex(const std::string& path, std::string* why) {
  auto fd = OpenRegular(path);
  if (!fd.ok()) {
    if (why) *why = "open";
    return std::nullopt;
  }
  const base::Result<platform::FileInfo> st = fd->Info();
  if (!st.ok() || st->size < 0 || static_cast<uint64_t>(st->size) > kMaxIndexBytes) {
    if (why) *why = "size";
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(st->size), '\0');
  std::size_t got = 0;
  // A read may return less than asked. Zero before the expected size means the file became
  // shorter, and is refused.
  while (got < bytes.size()) {
    base::Result<std::size_t> n = fd->Read(bytes.data() + got, bytes.size() - got);
    if (!n.ok() || *n == 0) {
      if (why) *why = "read";
      return std::nullopt;
    }
    got += *n;
  }
  std::optional<GitIndex> idx = ParseGitIndex(bytes, why);
  if (!idx) return std::nullopt;
  ReadIndex out;
  out.index = std::move(*idx);
  // Taken from the descriptor that supplied the bytes, so these describe that file even if the
  // path has since been replaced.
  out.file_mtime = st->mtime_ns;
  out.file_ctime = st->ctime_ns;
  out.file_dev = st->device;
  out.file_ino = st->inode;
  out.file_size = st->size;
  return out;
}

}  // namespace changes
