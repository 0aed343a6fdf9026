// The command front's hooks into later layers that are not command handlers.
#pragma once

// The --runtime-kind usage lists the kinds of the Runtime registry.
void WireFront();
