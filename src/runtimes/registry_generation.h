// A number that changes whenever what an adapter of a registered kind
// declares may change: the live list of the registry replaced, its built-in
// rows refilled, or the built-in adapter constructors replaced. Callers that
// keep answers made from adapters (permission wires, capability contracts)
// key them by it.
#pragma once

#include <cstdint>

namespace runtimes {

uint64_t RuntimeRegistryGeneration();

}  // namespace runtimes
