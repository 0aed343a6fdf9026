/* The floor of any command shim: it only replaces itself by the program of
   its own name in the folder VT_NOOP_REAL_DIR. Linked statically. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  const char* dir = getenv("VT_NOOP_REAL_DIR");
  const char* name = strrchr(argv[0], '/');
  name = name ? name + 1 : argv[0];
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir ? dir : "/usr/bin", name);
  execv(path, argv);
  return 127;
}
