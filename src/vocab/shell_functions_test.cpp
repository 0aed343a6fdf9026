#include "vocab/shell_functions.h"

#include <gtest/gtest.h>

namespace vocab {
namespace {

TEST(ShellLineWithArgs, PlacesTheArgumentsAndExpandsFunctionCalls) {
  struct Case {
    const char* text;
    std::vector<std::string> args;
    std::optional<std::string> want;
  } cases[] = {
      // As git runs core.alternateRefsCommand: the function gets the
      // alternate through the "$@" git appends.
      {R"(f() { git --git-dir="$1" for-each-ref --format='%(objectname)'; }; f)",
       {"/w/.git"},
       R"({ git --git-dir="/w/.git" for-each-ref --format='%(objectname)'; })"},
      {"function g { cat \"$1\"; ls $2; }; g", {"/a", "b"}, R"({ cat "/a"; ls b; })"},
      {"echo", {"/x y"}, "echo '/x y'"},
      {"cat $1", {}, "cat"},
      {"f() { echo \"$@\" \"$#\"; }; f", {"a", "b c"}, R"({ echo a 'b c' "2"; })"},
      // Single quotes keep a parameter as text.
      {"echo '$1' \"$1\"", {"z"}, "echo '$1' \"z\" z"},
      // A value the shell would split or glob unquoted; shapes not followed.
      {"cat $1", {"/a b"}, std::nullopt},
      {"cat ${1:-/etc/passwd}", {"/a"}, std::nullopt},
      {"f() ( rm -rf \"$1\" ); f", {"/a"}, std::nullopt},
      {"f() { echo; }", {"/a"}, std::nullopt},
      {"f() { f; }; f", {}, std::nullopt},
      {"f() { echo x; } | sh", {}, std::nullopt},
      {"f() { cat; }; f $HOME", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ShellLineWithArgs(c.text, c.args), c.want);
  }
}

}  // namespace
}  // namespace vocab
