/*
 * Compares two stamp tables by walking both sorted maps in step, sorting each path into at most
 * one list: moved, change time only, or recent. Odd paths of the after table are noted on the way.
 * The entries are pointers into the tables, which the result owns jointly, so they stay valid as
 * long as it lives.
 */
#include "vocab/stamp_compare.h"

namespace vocab {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One shared empty table stands in for null, so the walk needs no null checks. It is never freed
// and thus outlives static destruction.
const std::shared_ptr<const StampTable>& Empty() {
  static const auto* empty = new std::shared_ptr<const StampTable>(std::make_shared<const StampTable>());
  return *empty;
}

}  // namespace

// The loop runs one step past the end so that the last part is tested too: "a/" ends in an empty
// part and is odd, as is "" itself, while "a/b" is not.
bool OddPath(std::string_view rel) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rel.size(); ++i) {
    if (i < rel.size() && rel[i] != '/') {
      if (rel[i] == '\\') return true;
      continue;
    }
    const std::string_view part = rel.substr(start, i - start);
    if (part.empty() || part == "." || part == ".." || Blank(part.back())) return true;
    start = i + 1;
  }
  return false;
}

std::shared_ptr<const StampComparison> StampComparison::Make(std::shared_ptr<const StampTable> before,
                                                             std::shared_ptr<const StampTable> after, Options opts) {
  auto c = std::make_shared<StampComparison>();
  c->before_ = before ? std::move(before) : Empty();
  c->after_ = after ? std::move(after) : Empty();
  c->recentSince_ = opts.recent_since;
  // Taken from the members, because the parameters have been moved from by now.
  const StampTable& b = *c->before_;
  const StampTable& a = *c->after_;
  // Both tables are in path order: one pass through the two meets every
  // path of either once.
  std::size_t paths = 0;
  auto bi = b.begin();
  auto ai = a.begin();
  const auto be = b.end();
  const auto ae = a.end();
  while (bi != be || ai != ae) {
    ++paths;
    // The end checks come first, so neither end iterator is dereferenced. With before {a, b} and
    // after {b, c}, a went, b is compared and c came: three paths.
    const int order = ai == ae ? -1 : bi == be ? 1 : bi->first.compare(ai->first);
    if (order < 0) {
      c->moved_.push_back({&bi->first, &bi->second, nullptr});
      ++bi;
      continue;
    }
    if (OddPath(ai->first)) c->oddAfter_.push_back(&ai->first);
    if (order > 0) {
      c->moved_.push_back({&ai->first, nullptr, &ai->second});
      ++ai;
      continue;
    }
    const FileStamp& was = bi->second;
    const FileStamp& now = ai->second;
    if (was.ctime == 0 || now.ctime == 0) c->ctimesKnown_ = false;
    // This equality leaves the change time out, hence the separate test below. The recent test is
    // reached only with equal stamps, so looking at the older one is enough.
    if (!(was == now)) {
      c->moved_.push_back({&ai->first, &was, &now});
    } else if (was.ctime != now.ctime) {
      c->ctimeOnly_.push_back({&ai->first, &was, &now});
    } else if (was.ctime >= opts.recent_since || was.mtime >= opts.recent_since) {
      c->recent_.push_back({&ai->first, &was, &now});
    }
    ++bi;
    ++ai;
  }
  c->paths_ = paths;
  return c;
}

}  // namespace vocab
