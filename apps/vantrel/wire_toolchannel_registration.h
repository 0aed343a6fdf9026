#pragma once

// The tool channel's registration with the Runtime adapters, its check of
// which kinds carry the channel and its verdicts for the contract view, the
// scheduler, the `runtimes` command and the parity table.
void WireToolChannelRegistration();
