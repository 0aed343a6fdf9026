#include "changes/odd_entries.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace changes {
namespace {

namespace fs = std::filesystem;

std::map<std::string, vocab::FileChange> Listed(const vocab::ChangeSet& cs) {
  std::map<std::string, vocab::FileChange> out;
  if (cs.files) {
    for (const auto& f : *cs.files) out[f.path] = f;
  }
  return out;
}

TEST(OddEntries, NewLinksPipesAndTheProjectMemoryAreListedAsTheyAre) {
  char tmpl[] = "/tmp/vt-odd-XXXXXX";
  const std::string ws = ::mkdtemp(tmpl);
  fs::create_directories(ws + "/.marrowbay");
  std::ofstream(ws + "/.marrowbay/memory.json") << "{}\n";
  std::ofstream(ws + "/.marrowbay/old.json") << "{}\n";
  fs::create_symlink("/etc/hostname", ws + "/old.lnk");
  const EntryMarks memory = BookkeepingMarks(ws);
  // The run begins once the clock of inode changes has passed the setup.
  struct stat st {};
  ASSERT_EQ(::lstat((ws + "/old.lnk").c_str(), &st), 0);
  const int64_t made = int64_t{st.st_ctim.tv_sec} * 1000000000LL + st.st_ctim.tv_nsec;
  while (CoarseClockNanos() <= made) std::this_thread::yield();
  const int64_t since = CoarseClockNanos();
  const std::vector<std::string> before = {"old.lnk", "node_modules"};

  // The run: a link out of the workspace, a pipe, a link git reports
  // already, the memory rewritten, one memory file removed.
  fs::create_symlink("/home/u/.ssh/id_rsa", ws + "/key.lnk");
  ASSERT_EQ(::mkfifo((ws + "/pipe.fifo").c_str(), 0600), 0);
  fs::create_symlink("a.txt", ws + "/seen.lnk");
  std::ofstream(ws + "/.marrowbay/memory.json") << "{\"planted\": true}\n";
  fs::remove(ws + "/.marrowbay/old.json");
  const std::vector<std::string> after = {"old.lnk", "node_modules", "key.lnk", "pipe.fifo", "seen.lnk"};

  vocab::ChangeSet cs;
  vocab::FileChange seen;
  seen.path = "seen.lnk";
  seen.added = 1;
  cs.files = std::vector<vocab::FileChange>{seen};
  AddOddEntries(ws, &before, &after, since, memory, cs);
  auto listed = Listed(cs);
  EXPECT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed["key.lnk"].kind, "symlink");
  EXPECT_EQ(listed["key.lnk"].link_target, "/home/u/.ssh/id_rsa");
  EXPECT_EQ(listed["pipe.fifo"].kind, "fifo");
  EXPECT_EQ(listed["seen.lnk"].kind, "symlink");
  EXPECT_EQ(listed["seen.lnk"].added, 1);  // the set's own entry, completed
  EXPECT_NE(listed[".marrowbay/memory.json"].baseline_note.find("改过"), std::string::npos);
  EXPECT_NE(listed[".marrowbay/old.json"].baseline_note.find("删掉"), std::string::npos);
  EXPECT_EQ(listed.count("old.lnk"), 0u);  // there before, untouched

  vocab::ChangeSet unavailable = vocab::ChangeSet::Unavailable("why");
  AddOddEntries(ws, &before, &after, since, memory, unavailable);
  EXPECT_FALSE(unavailable.files.has_value());
  fs::remove_all(ws);
}

}  // namespace
}  // namespace changes
