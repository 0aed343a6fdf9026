// The account calls: employees belong to the user's account on the
// gateway, so the console calls the gateway's account API itself for the
// employee registry, one employee, and hiring, assigning, unassigning and
// dismissing, with the workspace token that pairing stored in config.json.
// The token goes only into the Authorization header of these calls: never
// into an answer, an error text or a log line, and never to another host
// when the gateway redirects.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "desktop/failure.h"
#include "desktop/workspace_summary.h"

namespace gateway {
class Transport;
}

namespace desktop {

// The gateway the account calls go to.
struct AccountEndpoint {
  std::string api;  // trailing slashes removed
  std::string workspace, token, device;
};
// From config.json of the identity store; "account_not_configured" with
// what is missing, or "not_json".
Failure ReadAccountEndpoint(const StoreRoots& roots, AccountEndpoint* ep);

// The account view from the registry answer.
base::Json BuildAccountView(const base::Json& registry, const std::string& principal_id,
                            const std::string& workspace, const std::string& api);

class Account {
 public:
  explicit Account(StoreRoots roots, std::chrono::milliseconds limit = std::chrono::seconds(30));
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // One call: `body` null sends none; the 2xx answer is parsed into `out`
  // when given. Failures are coded (account_unreachable,
  // account_unauthorized, account_api_missing, account_http, not_json).
  Failure Call(const AccountEndpoint& ep, const std::string& method, const std::string& path, const base::Json* body,
               base::Json* out) const;

  // GET ?view=account, GET ?view=detail&id=, POST.
  base::Json View() const;
  base::Json Detail(const std::string& id) const;
  base::Json Action(const std::string& body) const;

 private:
  StoreRoots roots_;
  std::chrono::milliseconds limit_;
  std::unique_ptr<gateway::Transport> transport_;
};

}  // namespace desktop
