// Starting a program that outlives this one (the browser for `open`).
#include <string>
#include <vector>

#include "base/quote.h"
#include "front/console.h"
#include "platform/process.h"

namespace front {

base::Error LaunchDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Error::New("没有要启动的程序", "invalid");
  platform::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  // Its own session and tree: a Ctrl-C in this terminal does not reach the
  // browser, and it stays when this short-lived command ends.
  spec.detached = true;
  spec.hide_window = true;
  auto started = platform::StartProcess(spec);
  if (!started.ok()) return started.error().Wrap("exec: " + base::Quote(argv[0]));
  // Openers usually hand over and exit: wait a moment for that, so that
  // nothing is left to reap; a slower one is left to run.
  (void)(*started)->WaitFor(std::chrono::milliseconds(200));
  return {};
}

}  // namespace front
