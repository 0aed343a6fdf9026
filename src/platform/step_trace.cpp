/*
 * Builds a whole trace line in memory and passes it to WriteAll in one call, on a descriptor kept
 * in a plain global that Enable sets and Step reads without a lock.
 */
#include "platform/step_trace.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <functional>

#include "platform/fd.h"

namespace platform::trace {
namespace {

int g_fd = -1;

}  // namespace

void Enable(int fd) { g_fd = fd; }

bool Enabled() { return g_fd >= 0; }

void Step(std::string_view what) {
  if (g_fd < 0) return;
  const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  char head[64];
  // The hashed thread id is cut to below 100000, so two threads may show the same number.
  const int n = std::snprintf(head, sizeof head, "vt-trace %lld %zu ", us,
                              std::hash<std::thread::id>{}(std::this_thread::get_id()) % 100000);
  std::string line(head, n > 0 ? static_cast<std::size_t>(n) : 0);
  line.append(what);
  line += '\n';
  (void)WriteAll(g_fd, line);  // a trace that cannot be written is dropped
}

}  // namespace platform::trace
