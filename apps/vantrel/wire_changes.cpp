// The change tracking's part of the program: the executor's turn takes a
// baseline of the workspace before each run and reads the run's change set
// from it afterwards.
#include "wire_changes.h"

#include <memory>
#include <optional>
#include <string>

#include "changes/task_baseline.h"
#include "executor/hooks.h"

namespace {

class Round : public executor::TurnChanges {
 public:
  explicit Round(changes::TaskBaseline base) : base_(std::move(base)) {}
  ~Round() override { base_.Close(); }
  vocab::ChangeSet Changes(const platform::CancelToken& ctx) override {
    return base_.Changes(changes::Ctx{ctx, std::nullopt});
  }
  void Close() override { base_.Close(); }

 private:
  changes::TaskBaseline base_;
};

}  // namespace

void WireChanges() {
  executor::UpdateHooks([](executor::Hooks& h) {
    h.task_changes = [](const platform::CancelToken& ctx,
                        const std::string& dir) -> std::unique_ptr<executor::TurnChanges> {
      return std::make_unique<Round>(changes::TaskBaseline::New(changes::Ctx{ctx, std::nullopt}, dir, std::nullopt));
    };
  });
}
