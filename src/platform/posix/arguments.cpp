/*
 * Copies the arguments unchanged, program name included, into strings of their own.
 */
#include "platform/arguments.h"

namespace platform {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace platform
