/*
 * Runs the store against real files in a scratch folder, with a "ws" subfolder as the workspace.
 * The cases cover the byte limits, retry and reuse by key, links leading out of the workspace, and
 * the choice between cloning and copying. Background results are read after Seal and Wait, since
 * workers finish in no fixed order, while SnapNow answers at once.
 */
#include "changes/preimage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "changes/safe_fs.h"
#include "changes/test_util_test.h"

namespace changes {
namespace {

using testing::Read;
using testing::Scratch;
using testing::Write;

struct Src {
  int64_t size, mtime;
};

// Size and time are read back from disk, because a request that differs from the file in either is
// refused as changed.
Src Make(const Scratch& s, const std::string& rel, const std::string& data) {
  Write(s.Path("ws/" + rel), data);
  FileState st = StateOf(s.Path("ws/" + rel));
  return {st.entry.Size, st.entry.MTime};
}

// Cloning is off so that every snapshot is a real copy charged to the budget, whatever volume the
// test runs on.
std::shared_ptr<PreimageStore> NewStore(const Scratch& s, int64_t budget) {
  PreimageOptions o;
  o.temp_parent = s.dir();
  o.no_cow = true;
  o.workers = 2;
  return PreimageStore::New(budget, s.Path("ws"), o);
}

TEST(Preimage, SizeLimitBudgetAndReserveForAnnouncedWrites) {
  Scratch s;
  auto store = NewStore(s, 1 << 20);  // background copies stop at half
  Src big = Make(s, "big", std::string(kPreimageMaxFile + 1, 'x'));
  Src edge = Make(s, "edge", std::string(kPreimageMaxFile, 'y'));
  store->Enqueue("big", "big", big.size, big.mtime);
  Src parts[3];
  for (int i = 0; i < 3; ++i) parts[i] = Make(s, "p" + std::to_string(i), std::string(200 << 10, 'a' + i));
  for (int i = 0; i < 3; ++i) store->Enqueue("p" + std::to_string(i), "p" + std::to_string(i), parts[i].size, parts[i].mtime);
  store->Seal();
  store->Wait();
  // Each part is 204800 bytes and the background limit is 524288: two make 409600, a third would
  // make 614400. Which one loses depends on the workers, so only the number is checked.
  int copied = 0;
  for (int i = 0; i < 3; ++i) copied += store->Get("p" + std::to_string(i)).ok();
  EXPECT_EQ(copied, 2);
  // An announced write may still use the reserve up to the whole budget.
  Src w = Make(s, "w", std::string(500 << 10, 'w'));
  // The 409600 bytes already used plus 512000 make 921600, over the background half but within the
  // whole 1048576.
  Preimage p = store->SnapNow("w", "w#1", w.size, w.mtime);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.kind, PreimageKind::kCopy);
  EXPECT_EQ(Read(p.file), std::string(500 << 10, 'w'));
  EXPECT_TRUE(p.fresh());
  EXPECT_EQ(store->Degraded(),
            "1 个文件超过 8 MB，只报「内容变了/新建/删除/改名」不逐行 diff；"
            "1 个文件所在的卷不支持写时复制，为它们留一份内容基线要真占磁盘，超出 1 MB 预算的没留");
  // The 8 MiB file itself is admitted (it then meets the budget).
  auto roomy = NewStore(s, 64ll << 20);
  // The limit is inclusive: exactly 8388608 bytes pass and one byte more does not.
  EXPECT_TRUE(roomy->SnapNow("edge", "edge", edge.size, edge.mtime).ok());
  EXPECT_FALSE(roomy->SnapNow("big", "big", big.size, big.mtime).ok());
  EXPECT_NE(roomy->Stats().find("超大=1"), std::string::npos);
}

TEST(Preimage, FirstUsableSnapshotWinsAndRetries) {
  Scratch s;
  auto store = NewStore(s, 32 << 20);
  Src a = Make(s, "a", "alpha\n");
  // A stale request (the file changed since it was read) leaves nothing.
  store->Enqueue("a", "a", a.size, a.mtime + 1);
  store->Seal();
  store->Wait();
  EXPECT_FALSE(store->Get("a").ok());
  EXPECT_NE(store->Degraded().find("1 个文件在拍基线之前就被改过了"), std::string::npos);
  store->Enqueue("a", "a", a.size, a.mtime);  // sealed: ignored
  Preimage first = store->SnapNow("a", "a", a.size, a.mtime);  // an immediate request tries again
  ASSERT_TRUE(first.ok());
  // The usable result on file is returned without another copy, which the file count below
  // confirms.
  Preimage again = store->SnapNow("a", "a", a.size, a.mtime);
  EXPECT_EQ(again.file, first.file);
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(store->Dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_NE(store->Stats().find("cow=OFF(强制)"), std::string::npos);

  // Read before Close, which leaves Dir() empty.
  std::string dir = store->Dir();
  store->Close();
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(store->BaselineFor("a").ok());
  std::string before = store->Stats();
  EXPECT_FALSE(store->SnapNow("a", "a2", a.size, a.mtime).ok());
  EXPECT_EQ(store->Stats(), before);  // nothing counted after close
}

TEST(Preimage, NeverFollowsALinkOutOfTheWorkspace) {
  Scratch s;
  auto store = NewStore(s, 32 << 20);
  Write(s.Path("secret/key"), "SECRET\n");
  std::filesystem::create_directories(s.Path("ws"));
  std::filesystem::create_directory_symlink(s.Path("secret"), s.Path("ws/linkdir"));
  std::filesystem::create_symlink(s.Path("secret/key"), s.Path("ws/linkfile"));
  // The requests carry the target's true size and time, so a followed link would match and produce
  // a snapshot; a refusal can then only come from how the path is opened.
  FileState st = StateOf(s.Path("secret/key"));
  EXPECT_FALSE(store->SnapNow("linkdir/key", "k1", st.entry.Size, st.entry.MTime).ok());
  EXPECT_FALSE(store->SnapNow("linkfile", "k2", st.entry.Size, st.entry.MTime).ok());
  EXPECT_FALSE(store->SnapNow("../secret/key", "k3", st.entry.Size, st.entry.MTime).ok());
  // Nothing may be left behind in the store's folder, not even a partial file.
  for (auto& e : std::filesystem::directory_iterator(store->Dir())) ADD_FAILURE() << e.path();
}

TEST(Preimage, CloneSettingAndModes) {
  EXPECT_TRUE(PreimageCoWDisabled("yes"));
  for (const char* v : {"1", "true", "on"}) EXPECT_TRUE(PreimageCoWDisabled(v)) << v;
  for (const char* v : {"TRUE", "On", "0", "", "no"}) EXPECT_FALSE(PreimageCoWDisabled(v)) << v;
  EXPECT_FALSE(PreimageCoWDisabled(nullptr));
  Scratch s;
  PreimageOptions o;
  o.temp_parent = s.dir();
  // Set explicitly so that the environment variable cannot decide the outcome. The worker count is
  // left at 0 to exercise the clamp.
  o.no_cow = false;
  auto store = PreimageStore::New(32 << 20, s.Path("ws"), o);
  EXPECT_GE(store->Workers(), 2);
  EXPECT_LE(store->Workers(), 8);
  EXPECT_NE(store->Stats().find("cow=on "), std::string::npos);
  Src a = Make(s, "a", "x\n");
  Preimage p = store->SnapNow("a", "a", a.size, a.mtime);
  ASSERT_TRUE(p.ok());
  // Either the volume clones (and the mode stays on) or the first attempt
  // settles that it does not.
  std::string stats = store->Stats();
  if (p.kind == PreimageKind::kClone) {
    EXPECT_NE(stats.find("cow=on clone=1"), std::string::npos) << stats;
  } else {
    EXPECT_NE(stats.find("cow=off(卷不支持) clone=0 link=0 copy=1"), std::string::npos) << stats;
  }
}

}  // namespace
}  // namespace changes
