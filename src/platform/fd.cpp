/*
 * Closes an owned descriptor on destruction and before taking another.
 */
#include "platform/fd.h"

namespace platform {

Fd::~Fd() { (void)Close(); }

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    (void)Close();
    fd_ = o.release();
  }
  return *this;
}

}  // namespace platform
