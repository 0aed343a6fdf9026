// The executor: the resident loop behind `run`. It prepares the machine once
// (working folder, gateway client, initial Runtime choice, reachability,
// permission records, tasks left behind by a dead executor of this device,
// agent registration), then polls: each pass drains the pending tasks, feeds
// the connection manager and waits for the polling interval or the stop. On
// stop it waits for every task thread.
#pragma once

#include <chrono>
#include <ostream>
#include <thread>

#include "base/error.h"
#include "front/config.h"
#include "gateway/client.h"
#include "gateway/conn_manager.h"
#include "platform/cancel.h"

namespace executor {

struct LoopServices;

struct RunOptions {
  bool api_pinned = false;  // the gateway address was given explicitly
  gateway::ClientOptions client;
  // How the workspace's archive file follows a switch of gateway address.
  gateway::ArchivedApiSync sync_archived_api;
};

// Returns an error only from the two start-up checks and from a failed pass
// in --once mode; a stopped loop returns no error.
// `services` are the ones the program built.
base::Error RunLoop(const platform::CancelToken& ctx, front::Config& cfg, std::ostream& out,
                    const LoopServices& services, const RunOptions& opts = {});

// A context for one Runtime run: cancelled with `parent`, and after `limit`
// when the limit is above zero. Dropping it ends its timer.
class RunContext {
 public:
  RunContext(const platform::CancelToken& parent, std::chrono::nanoseconds limit);
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;
  const platform::CancelToken& token() const { return token_; }
  void Cancel() const { token_.Cancel(); }

 private:
  platform::CancelToken parent_;
  platform::CancelToken token_;
  platform::CancelToken done_;
  int cb_ = 0;
  std::thread timer_;
};

}  // namespace executor
