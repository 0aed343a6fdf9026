// The provisioning library's part of the program's start-up.
#pragma once

// Registers the Runtime install catalogue with the Runtime layer and puts
// the managed toolchain folders in front of every Runtime's PATH.
void WireProvision();
