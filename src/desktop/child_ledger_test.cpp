/*
 * Exercises the ledger and TerminateTree against real files in a temporary directory and real
 * processes. StartTree supplies live process trees with their start identities, which the tests
 * put in a ChildTable, write into the ledger file by hand or pass to TerminateTree. The ledger
 * tests change the file through Record, Forget or PruneDead, or plant text in it, then read it
 * back with Snapshot. A tree sleeps for 1000 seconds, so the tests that start one end it
 * themselves.
 */
#include "desktop/child_ledger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "desktop/run_control.h"
#include "platform/file.h"
#include "desktop/test_util.h"
#include "platform/liveness.h"
#include "platform/paths.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// A process tree of its own (a shell whose child sleeps too), not held in
// any child table: as an earlier console would have left it.
struct Tree {
  std::unique_ptr<platform::Process> proc;
  // Seen from the test, pid is its child and grandchild is the sleep which that child put in the
  // background.
  std::int64_t pid = 0, grandchild = 0;
  std::string ident;
};

// The name keeps the marker files of two trees in one directory apart.
Tree StartTree(const TempDir& d, const std::string& name) {
  Tree t;
  platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  const std::string marker = d / (name + ".pid");
  // The shell writes the background sleep's pid to the marker, then becomes a sleep itself through
  // exec. Exec keeps the pid, so the process recorded here goes on running as the parent of the
  // other.
  spec.args = {"-c", "sleep 1000 & echo $! > '" + marker + "'; exec sleep 1000"};
  spec.detached = true;
  auto p = platform::StartProcess(spec);
  EXPECT_TRUE(p.ok());
  t.proc = std::move(*p);
  t.pid = t.proc->pid();
  t.ident = platform::ProcessStartIdentity(t.pid);
  // The redirection creates the marker before echo fills it, so the wait is for content and not
  // for existence. It lasts up to 5 s (500 times 10 ms); stoll below would throw on an empty text.
  for (int i = 0; i < 500 && ReadText(marker).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  t.grandchild = std::stoll(ReadText(marker));
  return t;
}

TEST(ChildLedger, RecordsReplacesAndForgetsRows) {
  TempDir d;
  ChildTable table;
  ChildLedger ledger(d / "state", table);
  // A Failure that tests false means success, so ASSERT_FALSE here demands that the row was
  // written.
  ASSERT_FALSE(ledger.Record({4242, "/bin/vantrel", "ws-1", "run", "1@b"}));
  const std::string first = ReadText(ledger.Path());
  // Keys in alphabetical order, two-space indentation, no final line feed.
  EXPECT_LT(first.find("\"exe\""), first.find("\"kind\""));
  EXPECT_LT(first.find("\"kind\""), first.find("\"ownerPID\""));
  EXPECT_LT(first.find("\"pid\""), first.find("\"procIdent\""));
  EXPECT_LT(first.find("\"startedAt\""), first.find("\"workspace\""));
  // Six characters: the bracket, a line feed, two spaces, the brace and a line feed.
  EXPECT_EQ(first.substr(0, 6), "[\n  {\n");
  EXPECT_NE(first.back(), '\n');
  auto st = platform::StatPath(ledger.Path());
  ASSERT_TRUE(st.ok());
  // The mask leaves the permission bits alone, without the file type that a mode may also carry.
  EXPECT_EQ(st->mode & 0777, 0600u);

  ASSERT_FALSE(ledger.Record({7, "/bin/vantrel", "ws-2", "run", "2@b"}));
  // The second record of 4242 drops its old row and goes to the end: 4242, 7 becomes 7, 4242.
  // Hence rows[0] is pid 7 and rows[1] carries ws-3.
  ASSERT_FALSE(ledger.Record({4242, "/bin/vantrel", "ws-3", "run", "3@b"}));
  auto rows = ledger.Snapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].pid, 7);
  EXPECT_EQ(rows[1].workspace, "ws-3");
  ledger.Forget(7);
  // No row has pid 99; forgetting it must leave the row of 4242 in place.
  ledger.Forget(99);
  ASSERT_EQ(ledger.Snapshot().size(), 1u);
}

TEST(ChildLedger, APidThatNoProcessCanHaveReadsAsNone) {
  TempDir d;
  ChildTable table;
  ChildLedger ledger(d / "state", table);
  struct Case {
    const char* pid;
    std::int64_t want;
  } cases[] = {
      {"4242", 4242},   {"4242.0", 4242}, {"1e300", 0},         {"-1e300", 0}, {"4242.5", 0},
      {"-7", 0},        {"1e3", 1000},    {"2147483648", 0},    {"18446744073709551615", 0},
      {"-9223372036854775808", 0},        {"\"4242\"", 0},     {"null", 0},
  };
  // A number counts by its value and not its spelling, so 4242.0 and 1e3 are taken. A fraction, a
  // negative, a text, null or a number from 2147483648 (one above the largest signed 32-bit value)
  // up gives 0. The row itself stays in the list.
  for (const auto& c : cases) {
    // The pid is pasted in as raw JSON, so the quoted case arrives as a string and not a number.
    WriteText(ledger.Path(), std::string("[{\"pid\": ") + c.pid + "}]");
    auto rows = ledger.Snapshot();
    ASSERT_EQ(rows.size(), 1u) << c.pid;
    EXPECT_EQ(rows[0].pid, c.want) << c.pid;
  }
}

TEST(ChildLedger, AnUnreadableLedgerIsMovedAsideAndStartedAgainWithTheLiveChildren) {
  TempDir d;
  ChildTable table;
  ChildLedger ledger(d / "state", table);
  Tree live = StartTree(d, "live");
  // The ledger holds a reference to the table, so a child added after the ledger was built still
  // counts. The null handle is enough because the rebuilt ledger needs only the record.
  table.Add({live.pid, "/bin/vantrel", "ws-1", "run", live.ident}, nullptr);
  // Valid JSON of the wrong shape: an object where an array of objects is required.
  WriteText(ledger.Path(), R"({"not": "an array"})");
  ASSERT_FALSE(ledger.Record({4242, "/bin/vantrel", "ws-2", "run", "x"}));
  auto rows = ledger.Snapshot();
  ASSERT_EQ(rows.size(), 2u);
  // The rebuilt ledger begins with the live child; the row being recorded is then added after it.
  EXPECT_EQ(rows[0].pid, live.pid);
  EXPECT_EQ(rows[1].pid, 4242);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(d / "state")) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (e.path().filename().string().rfind("desktop_children.json.unreadable-", 0) == 0) {
      ++aside;
      EXPECT_EQ(ReadText(e.path().string()), R"({"not": "an array"})");
    }
  }
  EXPECT_EQ(aside, 1);
  live.proc->KillTree(std::chrono::milliseconds(0));
}

TEST(ChildLedger, PruneDropsRowsWhoseProcessIsGoneOrIsAnother) {
  TempDir d;
  ChildTable table;
  ChildLedger ledger(d / "state", table);
  Tree live = StartTree(d, "live");
  const std::string self = std::to_string(platform::CurrentPid());
  // Five rows, of which only the first may survive. The others have a text for a pid (read as 0),
  // pid 1, the live pid with a foreign identity, and this process with its own true identity.
  WriteText(ledger.Path(), "[{\"pid\": " + std::to_string(live.pid) + ", \"procIdent\": \"" + live.ident +
                               "\", \"extra\": [1]}, {\"pid\": \"77\"}, {\"pid\": 1, \"procIdent\": \"x\"}, {\"pid\": " +
                               std::to_string(live.pid) + ", \"procIdent\": \"999@other-boot\"}, {\"pid\": " + self +
                               ", \"procIdent\": \"" + platform::ProcessStartIdentity(platform::CurrentPid()) + "\"}]");
  ledger.PruneDead();
  auto rows = ledger.Snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, live.pid);
  EXPECT_EQ(rows[0].object["extra"], base::Json::parse("[1]"));  // kept as read
  // Nothing dropped: the file is left as it is.
  const auto before = fs::last_write_time(ledger.Path());
  const std::string content = ReadText(ledger.Path());
  ledger.PruneDead();
  EXPECT_EQ(ReadText(ledger.Path()), content);
  // Equal content would not reveal a rewrite with the same bytes; the unchanged modification time
  // does.
  EXPECT_EQ(fs::last_write_time(ledger.Path()), before);
  live.proc->KillTree(std::chrono::milliseconds(0));
}

TEST(TerminateTree, EndsTheWholeTreeOfTheRecordedProcessOnly) {
  TempDir d;
  ChildTable table;
  Tree tree = StartTree(d, "tree");
  Tree other = StartTree(d, "other");
  // Pids that must never be touched: nobody's, init, this process, and a
  // running process whose recorded identity is another's (a reused pid).
  for (auto [pid, ident] : std::vector<std::pair<std::int64_t, std::string>>{
           {0, ""}, {1, platform::ProcessStartIdentity(1)},
           {platform::CurrentPid(), platform::ProcessStartIdentity(platform::CurrentPid())},
           {other.pid, "12345@another-boot"}, {other.pid, ""}}) {
    // Each of these calls must do nothing, so the surviving tree is checked only after the last of
    // them.
    TerminateTree(table, pid, ident, std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(platform::SameProcess(other.pid, other.ident));
  EXPECT_TRUE(platform::ProcessAlive(other.grandchild));

  // The table is empty, so this tree has to be found by its pid and identity and not through a
  // stored handle.
  TerminateTree(table, tree.pid, tree.ident, std::chrono::seconds(5));
  EXPECT_FALSE(platform::SameProcess(tree.pid, tree.ident));
  // The background sleep may vanish a little later than its parent, so it is given up to 2 s (200
  // times 10 ms).
  for (int i = 0; i < 200 && platform::ProcessAlive(tree.grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(platform::ProcessAlive(tree.grandchild));
  other.proc->KillTree(std::chrono::milliseconds(0));
}

TEST(TailOfFile, LastBytes) {
  TempDir d;
  WriteText(d / "log", "0123456789");
  EXPECT_EQ(TailOfFile(d / "log", 4), "6789");
  // Asking for more bytes than the file's ten gives the whole file.
  EXPECT_EQ(TailOfFile(d / "log", 40), "0123456789");
  EXPECT_EQ(TailOfFile(d / "missing", 4), "");
}

}  // namespace
}  // namespace desktop
