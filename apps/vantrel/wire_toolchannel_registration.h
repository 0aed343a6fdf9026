#pragma once

// The tool channel's registration with the Runtime adapters, the contract
// view's "carries the channel" answer, and the verdict cache's eviction by
// the start-up hygiene.
void WireToolChannelRegistration();
// The built-in tool server in each run of the executor's turn (preflight,
// tool journal, MCP configuration); wire_turn_channel.cpp.
void WireTurnToolChannel();
