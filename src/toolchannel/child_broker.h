// The executor's side of child tasks and workflow plans: the broker of a
// round answers the tool server's dispatch and plan asks. An ask comes from
// inside the Runtime's reach and may be forged, so the broker checks every
// child's tiers against the round task's own, read again from the gateway
// and narrowed to the task's ceiling, keeps the round's budget of eight,
// and creates the children itself.
#pragma once

#include <map>
#include <string>

#include "enforce/broker.h"
#include "gateway/client.h"

namespace toolchannel {

struct ChildTaskServices {
  enforce::PermissionBroker* perms = nullptr;  // the round task's tiers
  gateway::Client* client = nullptr;           // creates the children; null: no channel
};

void ServeDispatch(const ChildTaskServices& s, enforce::ExecGateBroker& broker, const platform::CancelToken& ctx,
                   const enforce::GateAsk& ask);
void ServePlanWorkflow(const ChildTaskServices& s, enforce::ExecGateBroker& broker, const platform::CancelToken& ctx,
                       const enforce::GateAsk& ask);

// The handlers of the "agent_dispatch" and "workflow_plan" asks of one run
// (for BrokerOptions::kinds).
std::map<std::string, enforce::AskKindHandler> ChildTaskAskHandlers(ChildTaskServices s);

}  // namespace toolchannel
