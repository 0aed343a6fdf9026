/*
 * Fills a string with bytes from the system's preferred random generator, or returns an error with
 * the status.
 */
#include "platform/random.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

namespace platform {

base::Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  const NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // An NTSTATUS below zero is a failure; the null algorithm handle above goes with the
  // preferred-generator flag.
  if (st < 0) return base::Error::New("BCryptGenRandom: status " + std::to_string(static_cast<long>(st)));
  return out;
}

}  // namespace platform
