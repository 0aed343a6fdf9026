// The workforce library's part of the program's start-up.
#pragma once

// Registers the employee templates, the workspace memory (prompt framing,
// records and checkpoints) with the executor.
void WireWorkforce();
