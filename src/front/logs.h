// `logs`: the end of the resident executor's log file, and with -f what is
// appended to it afterwards.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"
#include "front/io.h"
#include "platform/cancel.h"
#include "platform/file.h"

namespace front {

// daemon.log under the configuration root; "/tmp/marrowbay-cli.log" when no
// root is known.
std::string DaemonLogPath(std::string_view root);

// Prints the last n lines of the open file `file` to `out` (nothing for
// n <= 0): its trailing line breaks dropped, then one line break. Reads only
// as much from the end as the lines shown take, in 64 KiB blocks, and
// streams them. Returns the file's size when the tail was taken: following
// continues there.
base::Result<int64_t> PrintTail(platform::File& file, int64_t n, std::ostream& out);

// The command on a given log file; -f follows until `stop` is cancelled
// (without a token it follows until the process ends). Following starts
// over from the beginning when the file shrinks (rotation by truncation).
base::Error RunLogsOn(const std::string& log_path, const Words& args, Io& io,
                      const platform::CancelToken* stop = nullptr);

// The command on this process's daemon log.
base::Error RunLogs(const Words& args, Io& io);

}  // namespace front
