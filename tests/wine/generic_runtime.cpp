// A Runtime of the user's own for the whole-turn test under wine, taken
// through the generic adapter: started as `PROGRAM -p PROMPT`, it writes
// NOTES.md in its working folder (the workspace) and answers on its
// standard output in UTF-8. Anything else on its command line is a fault of
// the caller: it says so and exits 2.
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "-p" || std::string(argv[2]).empty()) {
    std::fprintf(stderr, "generic_runtime: expected -p PROMPT, got %d words\n", argc - 1);
    return 2;
  }
  std::ofstream notes("NOTES.md", std::ios::binary);
  notes << "安装步骤\n";
  notes.close();
  if (!notes) {
    std::fprintf(stderr, "generic_runtime: cannot write NOTES.md\n");
    return 1;
  }
  std::fputs("NOTES.md 写好了\n", stdout);
  return 0;
}
