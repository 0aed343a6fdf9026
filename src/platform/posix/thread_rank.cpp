/*
 * Reads and changes the scheduling of the calling thread only. SCHED_FIFO and SCHED_RR count as
 * real-time, and a failed query is treated as not real-time.
 */
#include "platform/thread_rank.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {
namespace {

bool RealTimePolicy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

}  // namespace

bool ThisThreadRealTime() {
  int policy = 0;
  sched_param p{};
  return pthread_getschedparam(pthread_self(), &policy, &p) == 0 && RealTimePolicy(policy);
}

std::optional<int> ThisThreadRealTimeRank() {
  int policy = 0;
  sched_param p{};
  if (pthread_getschedparam(pthread_self(), &policy, &p) != 0 || !RealTimePolicy(policy)) return std::nullopt;
  return p.sched_priority;
}

// Moves the thread to SCHED_FIFO whatever its policy was; false when the system refuses, for
// example for lack of privilege.
bool SetThisThreadRealTimeRank(int rank) {
  sched_param p{};
  p.sched_priority = rank;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
}

bool LowerThisThreadRealTimeRank() {
  int policy = 0;
  sched_param p{};
  if (pthread_getschedparam(pthread_self(), &policy, &p) != 0 || !RealTimePolicy(policy)) return false;
  const int lowest = sched_get_priority_min(policy);
  // Rank 10 becomes 9, but with a minimum of 1 a thread at 1 stays there and gets false.
  if (lowest < 0 || p.sched_priority <= lowest) return false;
  // A lower priority under the same policy needs no privilege.
  p.sched_priority -= 1;
  return pthread_setschedparam(pthread_self(), policy, &p) == 0;
}

// Linux keeps nice values per thread, so passing the thread id leaves the other threads alone.
void LowerThisThreadPriority() {
#ifdef __linux__
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
#endif
}

}  // namespace platform
