// The tool channel's part of the program's start-up.
#pragma once

#include "front/dispatch.h"

// The internal tool-server word, and the tool registry and installer that
// the exec tool uses to install a missing developer tool on demand.
void WireToolchannel(front::Handlers& h);
