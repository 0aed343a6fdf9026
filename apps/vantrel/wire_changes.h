#pragma once

// Registers the change tracking's services with the executor.
void WireChanges();
