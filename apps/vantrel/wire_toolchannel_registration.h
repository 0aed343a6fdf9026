#pragma once

// The tool channel's registration with the Runtime adapters, its check of
// which kinds carry the channel and its verdicts for the contract view, the
// scheduler, the `runtimes` command and the parity table, and the verdict
// cache's eviction by the start-up hygiene.
struct RuntimeServices;
void WireToolChannelRegistration(const RuntimeServices& rt);
// The built-in tool server in each run of the executor's turn (preflight,
// tool journal, MCP configuration); wire_turn_channel.cpp.
void WireTurnToolChannel();
