// The Runtime layer's part of the program's start-up.
#pragma once

// Fills the registry's install column from the install catalogue
// (RuntimeInstallSpecFor), on first use.
void WireRuntimes();
