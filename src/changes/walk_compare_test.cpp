#include "changes/walk_compare.h"

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "changes/reconcile.h"

namespace changes {
namespace {

using Paths = std::vector<std::string>;

std::shared_ptr<const vocab::StampComparison> Compare(const StampTable& before, const StampTable& after,
                                                      int64_t recent_since) {
  return vocab::StampComparison::Make(std::make_shared<const StampTable>(before),
                                      std::make_shared<const StampTable>(after), {recent_since});
}

Paths PathsOf(const std::vector<vocab::FileChange>& files) {
  Paths out;
  for (const auto& f : files) out.push_back(f.path + ":" + std::to_string(f.size));
  return out;
}

// Tables around a run: adds, removals, changes of size, of time and of the
// change time alone, names that sort around "/" ("a-b", "a.b", "a/b",
// "a0"), our own bookkeeping, young stamps, and an empty side.
struct Tables {
  StampTable before, after;
};

std::vector<Tables> Cases() {
  const FileStamp old{3, 100, 100}, young{3, 100, 900};
  StampTable before;
  for (const char* p : {"a-b", "a.b/x", "a/b", "a/b/c", "a0", "same.txt", "gone.pdf", ".marrowbay/s", "d/e.png"}) {
    before[p] = old;
  }
  before["young.txt"] = young;
  StampTable after = before;
  after.erase("a-b");
  after.erase("gone.pdf");
  after["a/b"] = {4, 100, 200};       // new size
  after["a/b/c"] = {3, 101, 200};     // new time
  after["a.b/x"] = {3, 100, 300};     // change time alone
  after["a/b-c"] = {7, 1, 1};         // new, between "a/b" and "a/b/c"
  after["new.pdf"] = {9, 1, 1};
  after[".marrowbay/t"] = {1, 1, 1};
  after["d/e.png"] = {5, 5, 5};
  StampTable many = before;
  for (int i = 0; i < 45; ++i) many["m" + std::to_string(i) + (i % 2 ? ".pdf" : ".c")] = {i, 1, 1};
  return {{before, after}, {after, before}, {{}, after}, {before, {}}, {{}, {}}, {before, before}, {before, many}};
}

// The comparison gives what the tables walked side by side give: the moved
// paths, the directory comparison's list and its flag.
TEST(WalkCompare, MovedAndScannedAsTheTablesSay) {
  for (const Tables& t : Cases()) {
    SCOPED_TRACE(std::to_string(t.before.size()) + " -> " + std::to_string(t.after.size()));
    const auto c = Compare(t.before, t.after, 0);
    EXPECT_EQ(MovedPathsOf(*c), MovedPaths(t.before, t.after));
    const ScannedChanges want = ScanChanges(&t.before, &t.after);
    const ScannedChanges got = ScanChangesOf(*c);
    EXPECT_EQ(PathsOf(got.files), PathsOf(want.files));
    EXPECT_EQ(got.more, want.more);
  }
  const auto c = Compare(Cases()[0].before, Cases()[0].after, 0);
  EXPECT_EQ(MovedPathsOf(*c), (Paths{".marrowbay/t", "a-b", "a/b", "a/b-c", "a/b/c", "d/e.png", "gone.pdf", "new.pdf"}));
}

// The paths the final set asks git about are those the tables give, for
// tracked files in byte order and not, young stamps on either side of the
// moment, too many paths, and stamps without a change time; a moment before
// the comparison's own listing is answered from the tables.
TEST(WalkCompare, NarrowedAsTheTablesSay) {
  const Paths sorted = {".a", "a-b", "a/b", "gone.pdf", "link", "same", "same.txt", "same.txt2", "u/v", "young.txt"};
  Paths shuffled = sorted;
  std::reverse(shuffled.begin(), shuffled.end());
  for (const Tables& t : Cases()) {
    for (int64_t since : {int64_t{50}, int64_t{500}, int64_t{1000}}) {
      for (const Paths& tracked : {sorted, shuffled, Paths{}}) {
        for (std::size_t max : {std::size_t{3}, std::size_t{100}}) {
          SCOPED_TRACE(std::to_string(t.before.size()) + " -> " + std::to_string(t.after.size()) + " since " +
                       std::to_string(since) + " max " + std::to_string(max));
          const NarrowedPaths want = NarrowByWalks(t.before, t.after, tracked, {"dirty.txt"}, since, max);
          for (int64_t listedFrom : {int64_t{0}, int64_t{400}, since, since + 1}) {
            const auto c = Compare(t.before, t.after, listedFrom);
            const NarrowedPaths got = NarrowByComparison(*c, tracked, {"dirty.txt"}, since, max);
            EXPECT_EQ(got.ok, want.ok) << listedFrom;
            EXPECT_EQ(got.paths, want.paths) << listedFrom;
            // The tracked files the walk after did not see, found beside
            // the comparison (in either order of the listing); found
            // against another table they are not read.
            const UnseenTracked unseen =
                TrackedNotIn(c->After(), tracked, std::is_sorted(tracked.begin(), tracked.end()));
            const StampTable empty;
            const UnseenTracked elsewhere = TrackedNotIn(empty, tracked, false);
            for (const UnseenTracked* u : {&unseen, &elsewhere}) {
              const NarrowedPaths beside = NarrowByComparison(*c, tracked, {"dirty.txt"}, since, max, u);
              EXPECT_EQ(beside.ok, want.ok) << listedFrom;
              EXPECT_EQ(beside.paths, want.paths) << listedFrom;
            }
          }
        }
      }
    }
  }
  // The unseen files in the order of the listing, by either way of finding them.
  const StampTable table = {{"a", {}}, {"c", {}}};
  EXPECT_EQ(TrackedNotIn(table, {"a", "b", "c", "d"}, true).paths, (Paths{"b", "d"}));
  EXPECT_EQ(TrackedNotIn(table, {"d", "c", "b", "a"}, false).paths, (Paths{"d", "b"}));
  EXPECT_EQ(TrackedNotIn(table, {"d", "c", "b", "a"}, false).table, &table);
  // A stamp in both tables without its change time.
  StampTable unknown = {{"same.txt", {3, 100, 0}}};
  EXPECT_FALSE(NarrowByComparison(*Compare(unknown, unknown, 0), {}, {}, 500, 100).ok);
  EXPECT_FALSE(NarrowByWalks(unknown, unknown, {}, {}, 500, 100).ok);
}

}  // namespace
}  // namespace changes
