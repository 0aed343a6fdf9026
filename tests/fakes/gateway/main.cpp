// fake-gateway: the fake gateway as a program of its own, for end-to-end tests
// and for trying the agent by hand. Runs until interrupted.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/cancel.h"
#include "tests/fakes/gateway/fake_gateway.h"

namespace {

// Turns the command line into one running gateway and keeps it up until a signal arrives.
// Arguments are checked in full before anything is built, so a bad one exits with 2 and no state
// file touched. After that the order matters: signal handling, admin token, state file, workspaces
// from the command line, then the listening socket, with exit code 1 when a step fails. The main
// thread then only waits for the stop token and shuts the server down.
const char kUsage[] =
    "usage: fake-gateway [--port N] [--state FILE] [--admin-token TOKEN] [--workspace ID:TOKEN]...\n"
    "  --port N               listen on 127.0.0.1:N (default: a free port)\n"
    "  --state FILE           load the state from FILE and keep it there\n"
    "  --admin-token TOKEN    token for the /__fake/ routes (default: $FAKE_GATEWAY_ADMIN_TOKEN,\n"
    "                         else a random one, printed at start)\n"
    "  --workspace ID:TOKEN   add a workspace with that access token\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "fake-gateway: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string state_file, admin_token;
  std::vector<std::pair<std::string, std::string>> workspaces;
  if (const char* env = std::getenv("FAKE_GATEWAY_ADMIN_TOKEN")) admin_token = env;
  // An empty environment variable counts as not given, so the token in use is still printed at
  // start.
  bool admin_given = !admin_token.empty();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg != "--port" && arg != "--state" && arg != "--admin-token" && arg != "--workspace") {
      return Usage("unknown argument \"" + arg + "\"");
    }
    if (i + 1 >= argc) return Usage(arg + " needs a value");
    std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      long p = std::strtol(value.c_str(), &end, 10);
      // Text after the digits is refused ("80x" stops at 'x'), and a number too large for long is
      // clamped by strtol and fails the range check. 0 passes and means the same as leaving the
      // option out.
      if (value.empty() || *end != '\0' || p < 0 || p > 65535) return Usage("bad port \"" + value + "\"");
      port = int(p);
    } else if (arg == "--state") {
      state_file = value;
    } else if (arg == "--admin-token") {
      if (value.empty()) return Usage("--admin-token must not be empty");
      admin_token = value;
      admin_given = true;
    } else {
      auto colon = value.find(':');
      // The first colon splits, so a token may hold colons but an id may not: "a:b:c" gives id "a"
      // and token "b:c".
      if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
        return Usage("--workspace wants ID:TOKEN, got \"" + value + "\"");
      }
      workspaces.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    }
  }

  // An interrupt or a termination request stops the server.
  platform::CancelToken stop;
  if (base::Error err = platform::CancelOnSignals(stop); !err.ok()) {
    std::fprintf(stderr, "fake-gateway: %s\n", err.message().c_str());
    return 1;
  }

  fakes::FakeGateway gw;
  if (admin_given) gw.SetAdminToken(admin_token);
  if (!state_file.empty()) {
    // A missing file is no error: the first run starts empty and the file is only named below as
    // the place to keep the state.
    if (std::filesystem::exists(state_file)) {
      if (base::Error err = gw.LoadStateFile(state_file)) {
        std::fprintf(stderr, "fake-gateway: cannot load the state: %s\n", err.message().c_str());
        return 1;
      }
    }
    if (base::Error err = gw.SetStateFile(state_file)) {
      std::fprintf(stderr, "fake-gateway: cannot keep the state: %s\n", err.message().c_str());
      return 1;
    }
  }
  for (const auto& [id, token] : workspaces) gw.AddWorkspace(id, token);
  if (base::Error err = gw.Start(port)) {
    std::fprintf(stderr, "fake-gateway: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("fake-gateway listening on %s\n", gw.base_url().c_str());
  if (!admin_given) std::printf("fake-gateway admin token: %s\n", gw.admin_token().c_str());
  // Stdout is block-buffered when it is a pipe, so without the flush a test waiting for the
  // address would not see it while the server runs.
  std::fflush(stdout);

  stop.Wait();
  gw.Stop();
  return 0;
}
