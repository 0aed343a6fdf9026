// A copy of this process started to run one function and end, that the
// caller can stop at any point: for checking how code behaves across
// processes, when killed half-way, on a full disk or as another user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/process.h"

namespace platform {

struct CopyOptions {
  // No file of the copy grows past this many bytes: a write past it fails
  // as on a disk that takes no more (files can still be made and removed).
  std::optional<std::uint64_t> file_size_limit;
  // The user id the copy acts as (switching needs the right to).
  std::optional<std::uint32_t> user_id;
};

class ProcessCopy {
 public:
  // A copy still running is killed and waited for.
  virtual ~ProcessCopy() = default;
  virtual Pid pid() const = 0;
  // Ends the copy at once, wherever it is.
  virtual void Kill() = 0;
  // Waits for the copy's end and gives back the text its function
  // returned; an error when it did not end by returning (killed, or its
  // options could not be applied).
  virtual base::Result<std::string> Wait() = 0;
};

// Starts a copy of this process (the memory as it is now, only the calling
// thread) that applies `options`, runs `work` and ends, handing back what
// `work` returned. Work in the copy may use what the calling thread may;
// locks other threads held stay held there. Windows: not available on this
// system (kind "unsupported"), as it makes no copies of a process.
base::Result<std::unique_ptr<ProcessCopy>> StartCopy(std::function<std::string()> work,
                                                     const CopyOptions& options = {});

// Starts a copy, waits for it and gives back its text.
base::Result<std::string> RunInCopy(std::function<std::string()> work, const CopyOptions& options = {});

}  // namespace platform
