// The Runtime selection library's part of the program's start-up.
#pragma once

// Registers the install checks, the readiness verdict and the provider
// catalog with the Runtime layer.
void WireSelection();

namespace front {
struct Handlers;
}
// The `runtimes` command.
void WireSelectionCommands(front::Handlers& h);
