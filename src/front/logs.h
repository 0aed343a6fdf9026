// `logs`: the end of the resident executor's log file, and with -f what is
// appended to it afterwards.
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "front/io.h"
#include "platform/cancel.h"

namespace front {

// daemon.log under the configuration root; "/tmp/marrowbay-cli.log" when no
// root is known.
std::string DaemonLogPath(std::string_view root);

// Prints the last n lines of an open file to `out` (nothing for n <= 0) and
// leaves the file positioned at the size it had when the tail was taken.
base::Error PrintTail(std::istream& file, int64_t n, std::ostream& out);

// The command on a given log file; -f follows until `stop` is cancelled
// (without a token it follows until the process ends).
base::Error RunLogsOn(const std::string& log_path, const Words& args, Io& io,
                      const platform::CancelToken* stop = nullptr);

// The command on this process's daemon log.
base::Error RunLogs(const Words& args, Io& io);

}  // namespace front
