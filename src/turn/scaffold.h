// The Runtime scaffold: the top-level folders of a workspace that belong to
// the Runtime itself (its login and configuration folders such as .claude),
// read off the Runtime's own login paths. A change inside them is never
// delivery, never uploaded, and is shown with a note saying whose it is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "turn/turn_services.h"
#include "executor/stamps.h"
#include "vocab/change_set.h"

namespace turn {

using LoginPathsFn = std::function<std::vector<LoginPath>(std::string_view kind, std::string_view home)>;

inline constexpr std::string_view kScaffoldProbeHome = "/marrowbay-scaffold-probe-home";

// The folders read off the kind's login paths; `paths` null: the registered
// login paths.
std::vector<std::string> ScaffoldDirsFromAuthSpecs(std::string_view kind, const LoginPathsFn* paths = nullptr);
std::vector<std::string> RuntimeScaffoldDeclared(std::string_view kind, const LoginPathsFn* paths = nullptr);
bool IsRuntimeScaffold(std::string_view path, std::string_view kind, const LoginPathsFn* paths = nullptr);
std::string RuntimeScaffoldNote(std::string_view kind);
bool ChangedBeyondRuntimeScaffold(const executor::Scan& before, const executor::Scan& after, std::string_view kind,
                                  const LoginPathsFn* paths = nullptr);
bool ArtifactSignalsDelivery(bool before_exists, const executor::Scan& before, const executor::Scan& after,
                             std::string_view kind, const LoginPathsFn* paths = nullptr);
int NoteRuntimeScaffold(vocab::ChangeSet* changes, std::string_view kind, const LoginPathsFn* paths = nullptr);

// A change set's files as the delivery gate reads them: the Runtime's own
// scaffold set apart (still in the set, not delivery), the rest the
// deliverables, and the kinds of artifact among them after "diff" when the
// run delivered.
struct DeliverySplit {
  std::vector<std::string> deliverables, scaffold, artifact_kinds;
};
DeliverySplit SplitForDelivery(const vocab::ChangeSet* changes, bool delivered, std::string_view kind,
                               const LoginPathsFn* paths = nullptr);

}  // namespace turn
