/*
 * Answers each call with an "unsupported" error, whatever text is passed.
 */
#include "platform/process_list.h"

namespace platform {

base::Result<std::vector<ProcessView>> OwnProcessesWithCommandLine(std::string_view) {
  return base::Error::New("这个系统上读不到别的进程的环境变量", "unsupported");
}

}  // namespace platform
