// Draining the two journals a run writes: the tool server's journal
// (ToolJournal::Drain: complete lines read from the last offset, decoded
// into entries) and the exec-gate journal (the gate's Drain: LineTail and
// the entry decoder), each beside jq selecting from the same file.
//
//   vt_bench_journal_drain [megabytes=20]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Wall time of one shell command; negative when it failed.
double TimeCommand(const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  const double s = bench::Seconds(std::chrono::steady_clock::now() - t0);
  return rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0 ? -1 : s;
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
  if (mb <= 0) {
    std::fprintf(stderr, "usage: %s [megabytes>0]\n", argv[0]);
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
  std::size_t drained = 0;
  long f0 = bench::MinorFaults();
  auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    const std::size_t n = journal->Drain().size();
    if (n == 0) break;
    drained += n;
  }
  const double tool_s = bench::Seconds(std::chrono::steady_clock::now() - t0);
  const long tool_faults = bench::MinorFaults() - f0;
  const double tool_jq = TimeCommand("jq -c 'select(.denied==true)' '" + journal->path() + "' >/dev/null 2>&1");
  std::printf("tool journal: %ld MB, %zu lines, %zu drained, %zu refused\n", mb, tool_lines, drained,
              journal->DeniedAsGateEntries().size());
  Report("ToolJournal::Drain", tool_s, tool_lines, tool_faults, tool_jq, "jq select(.denied==true)");

  // The exec-gate journal, drained as the gate does.
  const std::string gate_path = (dir / "journal.jsonl").string();
  const std::size_t gate_lines = WriteGateJournal(gate_path, static_cast<std::size_t>(mb) << 20);
  enforce::LineTail tail;
  std::size_t entries = 0, allowed = 0;
  f0 = bench::MinorFaults();
  t0 = std::chrono::steady_clock::now();
  for (;;) {
    const auto lines = tail.Next(gate_path);
    if (lines.empty()) break;
    for (const auto& line : lines) {
      if (auto e = enforce::DecodeGateEntry(line)) {
        ++entries;
        if (e->verdict == "allow") ++allowed;
      }
    }
  }
  const double gate_s = bench::Seconds(std::chrono::steady_clock::now() - t0);
  const long gate_faults = bench::MinorFaults() - f0;
  const double gate_jq = TimeCommand("jq -c 'select(.verdict==\"allow\")' '" + gate_path + "' >/dev/null 2>&1");
  std::printf("exec-gate journal: %ld MB, %zu lines, %zu entries, %zu allowed\n", mb, gate_lines, entries, allowed);
  Report("LineTail + DecodeGateEntry", gate_s, gate_lines, gate_faults, gate_jq, "jq select(.verdict==\"allow\")");

  journal->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
