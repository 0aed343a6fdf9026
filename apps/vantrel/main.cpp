#include <cstdio>
#include <string>

#include "base/build_info.h"

int main(int argc, char** argv) {
  std::string word = argc > 1 ? argv[1] : "";
  if (word == "version" || word == "--version" || word == "-v") {
    const auto& s = base::Stamps();
    std::printf("vantrel %s (build %s, commit %s)\n", s.version.c_str(), s.build.c_str(), s.commit.c_str());
    return 0;
  }
  std::fprintf(stderr, "vantrel: command dispatch is not built yet; only \"version\" works\n");
  return 2;
}
