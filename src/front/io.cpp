#include "front/io.h"

#include <iostream>

namespace front {

Io& StdIo() {
  static Io io{std::cout, std::cerr};
  return io;
}

}  // namespace front
