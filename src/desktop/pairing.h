// Pairing and QR codes: pairing the project folder with a new workspace,
// the current workspace's pairing link as data and as a QR image, the
// multi-workspace pairing session kept in memory, and the apps' download
// links as QR images. Pairing itself is done by `vantrel`.
//
// Reads never move the pairing link to another gateway and send nothing
// anywhere: a GET makes the link of the stored address here. Regenerating
// the link (for an address given, or looking for one a phone reaches) may
// send the workspace token and write the address into the configuration,
// so it is a POST from the console's own page (/api/qr with {"api"}).
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timefmt.h"
#include "desktop/bridge.h"
#include "desktop/language.h"
#include "desktop/routes.h"
#include "desktop/workspace_summary.h"

namespace desktop {

// The current pairing session and when it ends (the zero time: never).
class PairSessionStore {
 public:
  void Put(base::Json view, base::Time expiry);
  // False when no session was started.
  bool Get(base::Json* view, base::Time* expiry) const;

 private:
  mutable std::mutex mu_;
  base::Json view_;
  base::Time expiry_;
  bool set_ = false;
};

// A value that may stand as one argument of a flag: it must not begin with
// "-" (it would read as a flag).
bool SafeFlagValue(std::string_view value);

// /api/pair, /api/qr, /qr.png, /api/pair/session, /api/pair/session.png,
// /api/mobile-qr.png.
void AddPairingRoutes(RouteTable& routes, const StoreRoots& roots, const Bridge& bridge, const Language& language,
                      PairSessionStore& sessions);

}  // namespace desktop
