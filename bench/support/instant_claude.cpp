// A coding-agent program that answers at once, for the turn benchmark.
//
// A run (-p / --print) reads its prompt from standard input, appends a line
// to bench-out.txt in its working folder through a shell command found on
// PATH (so it passes the agent's exec gate and is accounted), and prints
// the program's result: with --output-format stream-json an init event
// first and the result last, otherwise the result object alone. The answer
// carries the microseconds since the epoch at which the program started and
// at which it printed its last byte: "rt_start_us=N rt_end_us=M".
//
// Any other call (--version, --help, status commands) is handed over to the
// test fake of the same program (FALLBACK), which knows them all.
//
// Linked statically, so that its own start costs little of the time the
// benchmark charges to the agent before it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/arguments.h"
#include "platform/direct_start.h"
#include "platform/exec.h"

namespace {

long long NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The shell command on PATH, with this program's standard streams.
bool RunShell(const std::string& line) {
  platform::ProcessSpec sh;
  sh.program = "sh";
  sh.args = {"-c", line};
  sh.in = platform::Stdio::Inherit();
  sh.out = platform::Stdio::Inherit();
  sh.err = platform::Stdio::Inherit();
  auto proc = platform::StartDirect(sh);
  if (!proc.ok()) return false;
  auto status = (*proc)->Wait();
  return status.ok() && status->ok();
}

}  // namespace

int main(int argc, char** argv) {
  const long long start = NowUs();
  std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  bool run = false, stream = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-p" || args[i] == "--print") run = true;
    if (args[i] == "--output-format" && i + 1 < args.size() && args[i + 1] == "stream-json") stream = true;
  }
  if (!run) {
    args[0] = FALLBACK;
    const base::Error err = platform::ExecReplace(FALLBACK, args);
    std::fprintf(stderr, "instant_claude: %s: %s\n", FALLBACK, err.message().c_str());
    return 127;
  }
  const char* session = "sess-bench-turn";
  if (stream) {
    std::printf("{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"%s\",\"model\":\"bench\",\"tools\":[]}\n",
                session);
    std::fflush(stdout);
  }
  char buf[65536];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  if (!RunShell("echo turn at " + std::to_string(start) + " >> bench-out.txt")) {
    std::fprintf(stderr, "instant_claude: the shell command failed\n");
    return 1;
  }
  std::printf("{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"duration_ms\":1,\"num_turns\":1,"
              "\"result\":\"bench-out.txt 写好了 rt_start_us=%lld rt_end_us=%lld\",\"session_id\":\"%s\","
              "\"usage\":{\"input_tokens\":10,\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,"
              "\"output_tokens\":5}}\n",
              start, NowUs(), session);
  std::fflush(stdout);
  return 0;
}
