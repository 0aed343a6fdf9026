/*
 * Keeps secrets of this process out of view: it turns off dumping, takes a secret out of the
 * environment and masks a flag's value on the command line. The last two overwrite the strings
 * where they lie.
 */
#include "platform/self_protect.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

extern char** environ;

namespace platform {

base::Error MakeUndumpable() {
#if defined(__linux__)
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return base::Error::FromErrno(errno, "prctl(PR_SET_DUMPABLE)");
  return {};
#else
  return base::Error::New("make the process non-dumpable: not available on this system", "unsupported");
#endif
}

std::optional<std::string> TakeEnvSecret(const char* name) {
  const char* first = std::getenv(name);
  if (first == nullptr) return std::nullopt;
  // Copied before the loop, which wipes the very bytes that first points to.
  std::string value(first);
  const std::size_t n = std::strlen(name);
  // Every entry of that name: getenv shows the first, a child could get any.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // The '=' test keeps a longer name out: KEY does not match KEYS=1.
    if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') {
      char* v = *e + n + 1;
      std::memset(v, 0, std::strlen(v));
    }
  }
  ::unsetenv(name);
  return value;
}

namespace {

void Mask(char* s) {
  for (; *s != '\0'; ++s) *s = '*';
}

// The flag's name when `word` is "-name..." or "--name...": what follows
// the dashes; null otherwise.
const char* AfterDashes(const char* word) {
  if (word[0] != '-') return nullptr;
  const char* p = word + 1;
  if (*p == '-') ++p;
  return p;
}

}  // namespace

// For the flag key, "--key=ab" becomes "--key=**", and "-key ab" has its second word masked. The
// length stays visible, and the caller must have read the value before.
base::Error MaskFlagValue(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    const char* name = AfterDashes(argv[i]);
    if (name == nullptr || std::strncmp(name, flag.data(), flag.size()) != 0) continue;
    const char tail = name[flag.size()];
    if (tail == '=') {
      Mask(const_cast<char*>(name) + flag.size() + 1);
    } else if (tail == '\0' && i + 1 < argc) {
      Mask(argv[++i]);
    }
  }
  return {};
}

}  // namespace platform
