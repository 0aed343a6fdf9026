// vantrel-guard: the exec guard's own program. Every shim of a gate is a
// hard link to a copy of it, so it starts once for each guarded command a
// Runtime runs: it judges the command, records its decision and then
// refuses or replaces itself by the real command. It carries the decision,
// the gate's context, the journal and the asks, and nothing else of vantrel.
#include <string>
#include <vector>

#include "enforce/shim.h"
#include "front/io.h"
#include "platform/arguments.h"

int main(int argc, char** argv) {
  front::Io& io = front::StdIo();  // everything printed passes the terminal filter
  int rc = enforce::RunGuardProgram(platform::ProgramArguments(argc, argv), io.err);
  front::FinishStdIo();
  return rc;
}
