// Draining the two journals a run writes, each beside jq selecting from
// the same file: the tool server's journal (ToolJournal::DrainEach:
// complete lines read from the last offset, each decoded into one reused
// entry and handed over) and the exec-gate journal (LineTail::Each and the
// entry decoder, into one reused entry); the best of some rounds, ours and
// jq in turn. Last, for comparison, the tool journal drained once as a list
// of entries (ToolJournal::Drain).
//
//   vt_bench_journal_drain [megabytes=20] [rounds=10]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timefmt.h"
#include "enforce/gate_files.h"
#include "toolchannel/journal.h"
#include "toolchannel/journal_reader.h"
#include "cpu_time.h"

namespace {

// Lines of the tool journal of the shapes the tool server writes: file
// changes with their images and hunk, commands with output, refusals,
// services.
std::size_t WriteToolJournal(const std::string& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  const base::Time ts = base::Time::Now();
  std::size_t written = 0, lines = 0;
  const std::string hunk = "@@ -1,3 +1,4 @@\n line one\n-line two\n+line 2\n+line three\n line four\n";
  for (std::size_t i = 0; written < bytes; ++i) {
    toolchannel::ToolJournalEntry e;
    e.ts = ts;
    switch (i % 4) {
      case 0:
        e.tool = "edit";
        e.path = "/work/project/src/module_" + std::to_string(i) + ".ts";
        e.before = toolchannel::ToolJournalImage{std::string(64, 'a'), 1200};
        e.after = toolchannel::ToolJournalImage{std::string(64, 'b'), 1234};
        e.hunk = hunk;
        e.ok = true;
        break;
      case 1:
        e.tool = "exec";
        e.command = "npm test -- --grep case" + std::to_string(i);
        e.exit_code = static_cast<int>(i % 3);
        e.output = "ok 1 passed\nok 2 passed\nnot ok 3 failed: want 2 got 3\n";
        e.tier = "exec";
        e.ok = true;
        break;
      case 2:
        e.tool = "write";
        e.path = "/etc/hosts";
        e.err = "没有写授权：这次任务只给了 read";
        e.denied = true;
        e.verdict = "deny";
        break;
      default:
        e.tool = "exec";
        e.kind = "service_start";
        e.command = "npm run dev";
        e.name = "dev";
        e.pid = static_cast<int64_t>(1000 + i);
        e.log = "/tmp/svc-" + std::to_string(i) + ".log";
        e.ok = true;
        break;
    }
    const std::string line = base::WriteJson(toolchannel::ToJson(e));
    out << line << '\n';
    written += line.size() + 1;
    ++lines;
  }
  return lines;
}

std::size_t WriteGateJournal(const std::string& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  const base::Time at = base::Time::Now();
  std::size_t written = 0, lines = 0;
  for (std::size_t i = 0; written < bytes; ++i) {
    enforce::GateEntry e;
    e.at = at;
    e.command = "git -C /work/project commit -m 'step " + std::to_string(i) + "' --no-verify";
    e.verdict = i % 5 == 0 ? "deny" : "allow";
    if (i % 5 == 0) {
      e.cap = "git_push";
      e.tier = "danger";
      e.why = "推送到远端要 danger 授权";
    }
    e.approved = i % 7 == 0;
    const std::string line = base::WriteJson(enforce::ToJson(e));
    out << line << '\n';
    written += line.size() + 1;
    ++lines;
  }
  return lines;
}

// The smaller of two times, a failed one (negative) winning.
double Best(double best, double s) { return best < 0 || s < 0 ? -1 : std::min(best, s); }

// Wall time of one shell command; negative when it failed.
double TimeCommand(const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  const double s = bench::Seconds(std::chrono::steady_clock::now() - t0);
  return rc != 0 ? -1 : s;  // 0: it ran and exited with 0
}

void Report(const char* name, double ours, std::size_t lines, long faults, double jq, const char* jq_name) {
  std::printf("  %-28s %8.3f s  %10.0f lines/s  (%ld page faults)\n", name, ours, lines / ours, faults);
  if (jq < 0) {
    std::printf("  %-28s not available\n", jq_name);
  } else {
    std::printf("  %-28s %8.3f s  %10.0f lines/s   ours %.1fx\n", jq_name, jq, lines / jq, jq / ours);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  if (mb <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [megabytes>0] [rounds>0]\n", argv[0]);
    return 2;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("vt-bench-journal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  // The tool journal, drained as the executor does while the run goes on.
  auto journal = toolchannel::NewToolJournalIn(dir.string());
  if (journal->path().empty()) {
    std::fprintf(stderr, "no journal: %s\n", journal->Reason().c_str());
    return 1;
  }
  const std::size_t tool_lines = WriteToolJournal(journal->path(), static_cast<std::size_t>(mb) << 20);
  // As the executor drains it, one entry at a time: a fresh journal on the
  // same lines each round; the best round beside jq's best.
  std::size_t drained = 0, denied = 0;
  double tool_s = 1e18, tool_jq = 1e18;
  long tool_faults = 0;
  for (int r = 0; r < rounds; ++r) {
    auto again = toolchannel::NewToolJournalIn(dir.string());
    std::filesystem::remove(again->path());
    std::filesystem::create_hard_link(journal->path(), again->path());
    denied = 0;
    const long f0 = bench::MinorFaults();
    const auto t0 = std::chrono::steady_clock::now();
    while (again->DrainEach([&](const toolchannel::ToolJournalEntry& e) { denied += e.denied ? 1 : 0; }) > 0) {
    }
    const double s = bench::Seconds(std::chrono::steady_clock::now() - t0);
    if (s < tool_s) {
      tool_s = s;
      tool_faults = bench::MinorFaults() - f0;
    }
    drained = static_cast<std::size_t>(again->Lines());
    again->Close();
    tool_jq = Best(tool_jq, TimeCommand("jq -c 'select(.denied==true)' '" + journal->path() + "' >/dev/null 2>&1"));
  }
  while (journal->DrainEach([](const toolchannel::ToolJournalEntry&) {}) > 0) {
  }
  std::printf("tool journal: %ld MB, %zu lines, %zu drained, %zu refused (%zu as gate entries); best of %d rounds\n",
              mb, tool_lines, drained, denied, journal->DeniedAsGateEntries().size(), rounds);
  Report("ToolJournal::DrainEach", tool_s, tool_lines, tool_faults, tool_jq, "jq select(.denied==true)");

  // The exec-gate journal, drained as the gate does.
  const std::string gate_path = (dir / "journal.jsonl").string();
  const std::size_t gate_lines = WriteGateJournal(gate_path, static_cast<std::size_t>(mb) << 20);
  std::size_t entries = 0, allowed = 0;
  double gate_s = 1e18, gate_jq = 1e18;
  long gate_faults = 0;
  enforce::GateEntry entry;
  for (int r = 0; r < rounds; ++r) {
    enforce::LineTail tail;
    entries = allowed = 0;
    const long f0 = bench::MinorFaults();
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      const uint64_t before = tail.offset();
      tail.Each(gate_path, [&](std::string_view line, std::string_view buffer) {
        if (enforce::DecodeGateEntryLine(line, buffer, &entry)) {
          ++entries;
          if (entry.verdict == "allow") ++allowed;
        }
      });
      if (tail.offset() == before) break;
    }
    const double s = bench::Seconds(std::chrono::steady_clock::now() - t0);
    if (s < gate_s) {
      gate_s = s;
      gate_faults = bench::MinorFaults() - f0;
    }
    gate_jq = Best(gate_jq, TimeCommand("jq -c 'select(.verdict==\"allow\")' '" + gate_path + "' >/dev/null 2>&1"));
  }
  std::printf("exec-gate journal: %ld MB, %zu lines, %zu entries, %zu allowed\n", mb, gate_lines, entries, allowed);
  Report("LineTail::Each + decode", gate_s, gate_lines, gate_faults, gate_jq, "jq select(.verdict==\"allow\")");

  auto listed = toolchannel::NewToolJournalIn(dir.string());
  std::filesystem::remove(listed->path());
  std::filesystem::create_hard_link(journal->path(), listed->path());
  std::size_t listed_n = 0;
  const long f0 = bench::MinorFaults();
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    const std::size_t n = listed->Drain().size();
    if (n == 0) break;
    listed_n += n;
  }
  const double list_s = bench::Seconds(std::chrono::steady_clock::now() - t0);
  const long list_faults = bench::MinorFaults() - f0;
  listed->Close();

  std::printf("tool journal as a list of entries:\n");
  std::printf("  %-28s %8.3f s  %10.0f lines/s  (%ld page faults)\n", "ToolJournal::Drain", list_s,
              listed_n / list_s, list_faults);

  journal->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
