// The Runtime layer's part of the program's start-up.
#pragma once

// Fills the registry's install column from the provisioning layer's
// install catalogue, on first use.
void WireRuntimes();
