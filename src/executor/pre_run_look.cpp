/*
 * Runs a workspace walk and a baseline on separate threads and hands each result over once. The
 * walk's result sits in a shared future that both the baseline's wait and TakeScans read.
 * Destruction closes a baseline nobody took.
 */
#include "executor/pre_run_look.h"

#include <thread>

#include "platform/step_trace.h"

namespace executor {

PreRunLook::PreRunLook(WorkspaceLook& look, const platform::CancelToken& ctx, const std::string& dir)
    : dir_(dir), ctx_(ctx.Child()) {
  auto done = std::make_shared<std::promise<WorkspaceScans>>();
  scans_ = done->get_future();
  // The detached thread may outlive this object, so it holds its own copies of dir and the
  // promise.
  std::thread([&look, dir, done] {
    WorkspaceScans scans = look.Scan(dir, kScanBudget);
    platform::trace::Step("workspace walked");
    done->set_value(std::move(scans));
  }).detach();
  // The baseline may wait for the walk: it then asks git only about what
  // the walk cannot vouch for.
  ScansWait wait = [scans = scans_](std::chrono::milliseconds max_wait) -> std::optional<WorkspaceScans> {
    if (!scans.valid() || scans.wait_for(max_wait) != std::future_status::ready) return std::nullopt;
    return scans.get();
  };
  changes_ = std::async(std::launch::async, [&look, ctx = ctx_, dir, wait] {
    std::unique_ptr<TurnChanges> changes = look.Baseline(ctx, dir, wait);
    platform::trace::Step("baseline taken");
    return changes;
  });
}

PreRunLook::~PreRunLook() {
  // Cancel comes before get(), which blocks until the baseline thread ends.
  ctx_.Cancel("turn_end");
  if (changes_.valid()) {
    if (std::unique_ptr<TurnChanges> c = changes_.get()) c->Close();
  }
}

std::optional<WorkspaceScans> PreRunLook::TakeScans() {
  if (!scans_.valid()) return std::nullopt;
  WorkspaceScans out = scans_.get();
  // A shared future stays valid after get(), so clearing it makes a second take return nullopt.
  scans_ = {};
  return out;
}

std::unique_ptr<TurnChanges> PreRunLook::TakeChanges() { return changes_.valid() ? changes_.get() : nullptr; }

}  // namespace executor
