// An owned file descriptor, and writing a whole buffer through one. On
// Windows the descriptors are the C runtime's.
#pragma once

#include <string_view>

namespace platform {

// Closes its descriptor when it goes; move-only. -1 holds nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes it now: the result of the system's close (errno set on -1); 0 when there
  // was nothing to close.
  int Close();

 private:
  int fd_ = -1;
};

// Writes all of `data` at the descriptor's offset, going on after short and
// interrupted writes. 0, or the errno of the write that failed (EIO for a
// write that took nothing).
int WriteAll(int fd, std::string_view data);

}  // namespace platform
