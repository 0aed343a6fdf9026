/*
 * Reads one run's tool journal in steps while it is being written. A drain takes the whole lines
 * added since the shared offset, moves that offset and remembers which tiers were seen, without
 * storing the entries. Questions about refused calls and started services read the drained part of
 * the file a second time, so they cover only what was drained before and must be asked before
 * Close() removes the folder. An empty path marks a journal that could not be made, for which the
 * reading methods return nothing or zero.
 */
#include "toolchannel/journal_reader.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/liveness.h"
#include "toolchannel/service_records.h"
#include "vocab/config_roots.h"

namespace toolchannel {

namespace {

// JournalToolTier without a copy of the name.
std::string_view JournalToolTierOf(std::string_view tool) {
  std::size_t b = tool.find_first_not_of(" \t\r\n");
  std::size_t e = tool.find_last_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  tool = tool.substr(b, e - b + 1);
  auto is = [&](std::string_view word) {
    if (tool.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(tool[i])) != word[i]) return false;
    }
    return true;
  };
  if (is("write") || is("edit")) return "write";
  if (is("exec")) return "exec";
  return {};
}

}  // namespace

std::string JournalToolTier(std::string_view tool) { return std::string(JournalToolTierOf(tool)); }

std::unique_ptr<ToolJournal> NewToolJournal(const std::string& /*task_id*/) {
  return NewToolJournalIn(vocab::MarrowBayGateRoot());
}

std::unique_ptr<ToolJournal> NewToolJournalIn(const std::string& gate_root) {
  auto j = std::make_unique<ToolJournal>();
  if (gate_root.empty()) {
    j->reason_ = "建不了 journal 的目录：不知道配置根在哪（没有家目录，也没设 MARROWBAY_CONFIG_DIR）";
    return j;
  }
  if (auto err = platform::MkdirAll(gate_root, 0700)) {
    j->reason_ = "建不了 journal 的目录：" + err.message();
    return j;
  }
  auto dir = platform::MakeTempDir(gate_root, "tj-");
  if (!dir.ok()) {
    j->reason_ = "建不了 journal 的目录：" + dir.error().message();
    return j;
  }
  std::string file = *dir + "/tool.jsonl";
  auto made = platform::File::Open(file, platform::OpenMode::kCreateNew);
  if (!made.ok()) {
    // Takes back the folder made above; an error in doing so is ignored, and the reason reported
    // stays that of the file.
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
    j->reason_ = "建不了 journal 文件：" + made.error().message();
    return j;
  }
  made->SetMode(0600);
  // Set last and together: until the file exists the path stays empty, which is what the other
  // methods test for.
  j->dir_ = *dir;
  j->path_ = file;
  return j;
}

std::vector<ToolJournalEntry> ToolJournal::Drain() {
  std::vector<ToolJournalEntry> entries;
  DrainEach([&](const ToolJournalEntry& e) { entries.push_back(e); });
  return entries;
}

std::size_t ToolJournal::DrainEach(const std::function<void(const ToolJournalEntry&)>& each) {
  std::lock_guard lock(mu_);
  if (path_.empty()) return 0;
  ToolJournalEntry e;
  std::size_t n = 0, pieces = 0;
  const int64_t used = tail_.Each(path_, offset_, [&](std::string_view piece, std::string_view buffer) {
    // Counted before the line is judged, so that a block of blank or undecodable lines is not
    // mistaken below for one without a line feed.
    ++pieces;
    std::size_t b = piece.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos || !DecodeToolJournalLine(piece.substr(b), buffer, &e)) return;
    ++n;
    std::string_view tier = JournalToolTierOf(e.tool);
    if (tier == "write") used_write_ = true;
    if (tier == "exec") used_exec_ = true;
    each(e);
  });
  // Bytes consumed without a line: a block with no line feed, passed over.
  if (used > 0 && pieces == 0) skipped_.emplace_back(offset_, offset_ + used);
  // Moved only after the lines were handed over, and past undecodable ones too, which lines_ does
  // not count.
  offset_ += used;
  lines_ += static_cast<int64_t>(n);
  return n;
}

void ToolJournal::ReadDrainedAgain(const std::function<void(const ToolJournalEntry&)>& each) {
  std::string path;
  int64_t end = 0;
  std::vector<std::pair<int64_t, int64_t>> skipped;
  {
    // Only the snapshot is taken under the lock. The reading below uses its own tail and entry, so
    // the callbacks run unlocked.
    std::lock_guard lock(mu_);
    if (path_.empty()) return;
    path = path_;
    end = offset_;
    skipped = skipped_;
  }
  // The drained bytes split as the drains split them: whole lines, apart
  // from the blocks passed over.
  JournalTail tail;
  ToolJournalEntry e;
  auto lines = [&](int64_t from, int64_t to) {
    // An empty range must not reach Each, which raises a block of 0 to one byte and would read
    // beyond the range.
    if (to <= from) return;
    tail.Each(
        path, from,
        [&](std::string_view piece, std::string_view buffer) {
          std::size_t b = piece.find_first_not_of(" \t\r\n");
          if (b != std::string_view::npos && DecodeToolJournalLine(piece.substr(b), buffer, &e)) each(e);
        },
        to - from);
  };
  int64_t from = 0;
  // With 500 bytes drained and [200, 300) skipped, the ranges read are [0, 200) and [300, 500).
  // Reading straight through would join the skipped block with the rest of its line into one long
  // line that no drain delivered.
  for (const auto& [skip_from, skip_to] : skipped) {
    lines(from, skip_from);
    from = skip_to;
  }
  lines(from, end);
}

int64_t ToolJournal::Lines() {
  std::lock_guard lock(mu_);
  return path_.empty() ? 0 : lines_;
}

std::vector<std::string> ToolJournal::Tiers() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (used_write_) out.emplace_back("write");
  if (used_exec_) out.emplace_back("exec");
  return out;
}

std::vector<enforce::GateEntry> ToolJournal::DeniedAsGateEntries() {
  std::vector<enforce::GateEntry> out;
  ReadDrainedAgain([&](const ToolJournalEntry& e) {
    if (!e.denied) return;
    enforce::GateEntry g;
    g.at = e.ts;
    g.command = e.command;
    if (g.command.empty()) {
      // The tool "write" and the path "a.txt" give "write a.txt"; the trimming removes the space
      // left over when either is empty.
      std::string c = e.tool + " " + e.path;
      std::size_t b = c.find_first_not_of(" \t\r\n");
      std::size_t end = c.find_last_not_of(" \t\r\n");
      g.command = b == std::string::npos ? std::string() : c.substr(b, end - b + 1);
    }
    g.verdict = e.verdict;
    g.tier = e.tier;
    g.why = e.err;
    g.scope = e.scope_violation;
    out.push_back(std::move(g));
  });
  return out;
}

std::pair<std::vector<ToolJournalEntry>, std::vector<ToolJournalEntry>> ToolJournal::KeepServices() {
  return KeepServices(KeptServicesDir(vocab::MarrowBayConfigRoot()));
}

std::pair<std::vector<ToolJournalEntry>, std::vector<ToolJournalEntry>> ToolJournal::KeepServices(
    const std::string& records_dir) {
  std::vector<ToolJournalEntry> services;
  std::string path;
  {
    // Released before ReadDrainedAgain, which locks the same non-recursive mutex.
    std::lock_guard lock(mu_);
    if (path_.empty()) return {};
    path = path_;
  }
  ReadDrainedAgain([&](const ToolJournalEntry& e) {
    if (e.kind == "service_start" && e.ok && e.pid > 0) services.push_back(e);
  });
  std::vector<ToolJournalEntry> kept, gone;
  for (const auto& s : services) {
    if (s.pid <= 0) continue;
    std::optional<bool> recorded = KeptServiceAlive(records_dir, s.pid);
    bool alive = recorded ? *recorded : platform::ProcessLiveness(s.pid).alive;
    ToolJournalEntry line;
    line.tool = "exec";
    line.kind = "service_kept";
    line.command = s.command;
    line.target = s.target;
    line.name = s.name;
    line.pid = s.pid;
    line.log = s.log;
    line.ok = alive;
    if (!alive) line.err = "任务收尾时这个后台服务已经不在了（自己退了或被外面杀了）";
    // The line lands after the drained part, so a later drain delivers it. Its kind keeps it out
    // of the search for started services above.
    AppendToolJournal(path, line);
    (alive ? kept : gone).push_back(s);
  }
  return {kept, gone};
}

void ToolJournal::Close() {
  std::lock_guard lock(mu_);
  if (dir_.empty()) return;
  std::error_code ec;
  // The paths stay set: once the folder is gone, a drain finds no file and returns 0, and a second
  // Close() has nothing to remove.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace toolchannel
