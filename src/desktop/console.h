// The console's services, built once from the options the program gives,
// and its route table. Each area registers its routes here, in the order of
// the table; a later area adds a line to BuildRoutes.
#pragma once

#include <memory>

#include "base/build_info.h"
#include "desktop/account.h"
#include "desktop/assets.h"
#include "desktop/bridge.h"
#include "desktop/language.h"
#include "desktop/pairing.h"
#include "desktop/repair.h"
#include "desktop/routes.h"
#include "desktop/run_control.h"
#include "desktop/workspace_summary.h"

namespace desktop {

struct ConsoleOptions {
  base::BuildStamps stamps;
  Assets assets;
  BridgeOptions bridge;
  LanguagePaths language;
  RunControlOptions run;  // its roots name the identity store and the configuration root
};

// Why the console's built-in tables disagree with one another (a fault of
// the build, which must stop the program before it serves); "" when sound.
std::string StartupFault();

class Console {
 public:
  explicit Console(ConsoleOptions options);

  std::shared_ptr<const RouteTable> Routes() const { return routes_; }
  const Bridge& bridge() const { return bridge_; }
  RunControl& run_control() { return run_control_; }

 private:
  void BuildRoutes(RouteTable& routes);
  void AddFrameRoutes(RouteTable& routes) const;
  SystemCheckSources CheckSources() const;

  ConsoleOptions options_;
  Bridge bridge_;
  Language language_;
  PairSessionStore sessions_;
  RunControl run_control_;
  Repairs repairs_;
  Account account_;
  std::shared_ptr<RouteTable> routes_;
};

}  // namespace desktop
