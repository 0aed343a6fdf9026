#pragma once

// The tool channel's registration with the Runtime adapters, the contract
// view's "carries the channel" answer, and the verdict cache's eviction by
// the start-up hygiene.
void WireToolChannelRegistration();
