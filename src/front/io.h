// The standard streams a command writes to. Handlers take an Io so that tests
// can capture what a command prints; the program passes the real streams.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace front {

struct Io {
  std::ostream& out;  // standard output
  std::ostream& err;  // standard error
};

// The process's own standard streams.
Io& StdIo();

using Words = std::vector<std::string>;

}  // namespace front
