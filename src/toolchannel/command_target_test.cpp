/*
 * Checks CommandTarget against a table of commands and labels, covering prefixes, flags, ports and
 * empty input. In "python -m http.server 8000" the number has no port flag, so it is shown as the
 * last argument and without a colon.
 */
#include "toolchannel/command_target.h"

#include <gtest/gtest.h>

namespace toolchannel {
namespace {

TEST(CommandTarget, Table) {
  struct Case {
    const char* command;
    const char* target;
  } cases[] = {
      {"sudo FOO=1 systemctl restart nginx", "systemctl restart → nginx"},
      {"npm run dev -- --port 3000", "npm run → dev"},
      {"node server.js -p 8080", "node → :8080"},
      {"python -m http.server 8000", "python → 8000"},
      {"ls -la", "ls"},
      {"env A=1", ""},
      {"", ""},
      {"/usr/bin/go test ./...", "go test → ./..."},
      {"docker", "docker"},
      {"kill -9 1234", "kill 1234"},
      {"vite --port=5173", "vite → :5173"},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandTarget(c.command), c.target) << c.command;
}

}  // namespace
}  // namespace toolchannel
