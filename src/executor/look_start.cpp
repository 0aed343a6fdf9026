#include "executor/look_start.h"

#include <exception>
#include <thread>

#include "platform/thread_rank.h"

namespace executor {

std::shared_ptr<PreRunLook> StartPreRunLook(WorkspaceLook& look, const platform::CancelToken& ctx,
                                            const std::string& dir) {
  if (!platform::ThisThreadRealTime()) return std::make_shared<PreRunLook>(look, ctx, dir);
  // The look's threads inherit the rank of the thread that starts them: a
  // short-lived one below ours starts them, and the caller keeps its rank.
  std::shared_ptr<PreRunLook> started;
  std::exception_ptr failed;
  std::thread starter([&] {
    (void)platform::LowerThisThreadRealTimeRank();
    try {
      started = std::make_shared<PreRunLook>(look, ctx, dir);
    } catch (...) {
      failed = std::current_exception();
    }
  });
  starter.join();
  if (failed) std::rethrow_exception(failed);
  return started;
}

}  // namespace executor
