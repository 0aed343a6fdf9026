/*
 * Checks the command-line flag parser through the values it stores, the error it returns and the
 * text it prints. Most tests build a fresh Cmd, whose constructor registers flags on variables of
 * its own and captures the output, then parse an argument list and compare those variables, the
 * leftover words and the output. Parsing changes both the variables and the set's record of
 * changed flags, so table rows each get a new Cmd. Real numbers are checked mainly through the
 * static text conversions, and usage layout and a user-defined help flag through sets built in
 * place.
 */
#include "base/flags.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using std::chrono::seconds;

// A flag set like a command's, with its output captured.
struct Cmd {
  FlagSet fs{"run"};
  std::string out;
  bool verbose = false;
  bool once = true;
  std::string api;
  std::string path;
  // Starts at 0 while its registered default is 4, so a test that reads 4 knows that registration
  // wrote it. The same holds for api and interval.
  int64_t max = 0;
  int n = 0;
  Duration interval{};

  // The set keeps pointers to this object's members and a callback holding `this`, so a Cmd has to
  // stay where it was built; a copy would still write into the first one.
  Cmd() {
    fs.SetOutput([this](std::string_view s) { out += s; });
    fs.Bool("v", &verbose, false, "verbose output");
    // The line break in this text checks that usage indents the second line like the first.
    fs.Bool("once", &once, true, "run one round\nthen exit");
    // The backquoted word replaces the type name in usage: "-api address" instead of "-api
    // string", with the quotes dropped from the description.
    fs.String("api", &api, "http://127.0.0.1:18091", "gateway `address`");
    fs.String("path", &path, "", "project folder");
    fs.Int("max-parallel", &max, 4, "parallel tasks");
    fs.Int("n", &n, 0, "count");
    fs.Dur("interval", &interval, seconds(3), "polling interval");
  }
};

// Flags come out sorted by name, not in the order Cmd registers them. Zero defaults (n, path, v)
// are left out, a string default is quoted, and v, a one-letter boolean, has its description on
// its own line after a tab.
const char kUsage[] =
    "Usage of run:\n"
    "  -api address\n"
    "    \tgateway address (default \"http://127.0.0.1:18091\")\n"
    "  -interval duration\n"
    "    \tpolling interval (default 3s)\n"
    "  -max-parallel int\n"
    "    \tparallel tasks (default 4)\n"
    "  -n int\n"
    "    \tcount\n"
    "  -once\n"
    "    \trun one round\n"
    "    \tthen exit (default true)\n"
    "  -path string\n"
    "    \tproject folder\n"
    "  -v\tverbose output\n";

TEST(FlagSet, DefaultsApplyBeforeParse) {
  Cmd c;
  EXPECT_EQ(c.api, "http://127.0.0.1:18091");
  EXPECT_EQ(c.max, 4);
  EXPECT_EQ(c.interval, seconds(3));
  EXPECT_TRUE(c.once);
  EXPECT_EQ(c.fs.Usage(), kUsage);
}

TEST(FlagSet, AcceptsEveryFlagSpelling) {
  Cmd c;
  // One or two dashes and "=value" or a separate value all mix in one call. 0x10 is read as 16 and
  // 1m30s as 90 seconds. Parsing stops at "task", so the last -v stays an argument.
  ASSERT_TRUE(c.fs.Parse({"-api", "http://x", "--path", "/p", "-max-parallel=0x10", "--n=-7",
                          "-interval=1m30s", "-v", "--once=false", "task", "-v"})
                  .ok())
      << c.out;
  EXPECT_EQ(c.api, "http://x");
  EXPECT_EQ(c.path, "/p");
  EXPECT_EQ(c.max, 16);
  EXPECT_EQ(c.n, -7);
  EXPECT_EQ(c.interval, seconds(90));
  EXPECT_TRUE(c.verbose);
  EXPECT_FALSE(c.once);
  EXPECT_EQ(c.fs.Args(), (std::vector<std::string>{"task", "-v"}));
  EXPECT_TRUE(c.fs.Changed("once"));
  EXPECT_TRUE(c.fs.Changed("n"));
  // A default alone does not count as a change; only a flag given in the arguments does.
  EXPECT_FALSE(Cmd().fs.Changed("v"));
  EXPECT_EQ(c.out, "");
}

TEST(FlagSet, FlagsEndAtWordsDashAndDoubleDash) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> rest;
    bool verbose;
  };
  // Each row gives the input, the words left over and whether -v took effect. In the first row the
  // -n after "--" is no longer a flag, and in the second only the first "--" is dropped.
  const Case cases[] = {
      {{"-v", "--", "-n", "1"}, {"-n", "1"}, true},  // "--" is consumed
      {{"--", "--"}, {"--"}, false},
      {{"-", "-v"}, {"-", "-v"}, false},              // "-" alone is a word
      {{"word", "-v"}, {"word", "-v"}, false},
      {{"-v", "true"}, {"true"}, true},               // a boolean takes no separate value
      {{}, {}, false},
  };
  for (const auto& tc : cases) {
    Cmd c;
    ASSERT_TRUE(c.fs.Parse(tc.in).ok()) << c.out;
    EXPECT_EQ(c.fs.Args(), tc.rest);
    EXPECT_EQ(c.verbose, tc.verbose);
  }
}

TEST(FlagSet, BooleanValues) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    Cmd c;
    ASSERT_TRUE(c.fs.Parse({std::string("-v=") + t}).ok()) << t;
    EXPECT_TRUE(c.verbose) << t;
  }
  // Uses once, whose default is true, so that a false result can only come from the parsed value.
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    Cmd c;
    ASSERT_TRUE(c.fs.Parse({std::string("-once=") + f}).ok()) << f;
    EXPECT_FALSE(c.once) << f;
  }
  Cmd c;
  Error err = c.fs.Parse({"-v=yes"});
  EXPECT_EQ(err.message(), R"(invalid boolean value "yes" for -v: parse error)");
  // Parsed on a temporary Cmd, so c still holds the state left by "yes" for the last check, which
  // shows that a refused value does not mark the flag as changed.
  err = Cmd().fs.Parse({"-v=\xe6\x98\xaf\n"});  // quoted: printable Unicode kept, newline escaped
  EXPECT_EQ(err.message(), "invalid boolean value \"\xe6\x98\xaf\\n\" for -v: parse error");
  EXPECT_FALSE(c.fs.Changed("v"));
}

TEST(FlagSet, IntegerLiterals) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // The prefix picks the base, and a bare leading 0 means octal: 017 is 1*8+7 = 15. An underscore
  // may stand between digits or right after a prefix, as in 0x_ff. The last two rows are the exact
  // ends of int64.
  const Case good[] = {{"0", 0},      {"017", 15},    {"0o17", 15},       {"0b101", 5},
                       {"0X1F", 31},  {"+12", 12},    {"1_000", 1000},    {"0x_ff", 255},
                       {"-9223372036854775808", INT64_MIN}, {"9223372036854775807", INT64_MAX}};
  for (const auto& tc : good) {
    Cmd c;
    ASSERT_TRUE(c.fs.Parse({"-max-parallel", tc.in}).ok()) << tc.in << ": " << c.out;
    EXPECT_EQ(c.max, tc.want) << tc.in;
  }
  struct Bad {
    const char* flag;
    const char* in;
    const char* reason;
  };
  // 08 fails because 8 is not an octal digit. 9223372036854775808 is one past INT64_MAX and well
  // formed, so it gets the range error rather than the parse error.
  const Bad bad[] = {
      {"max-parallel", "abc", "parse error"},
      {"max-parallel", "", "parse error"},
      {"max-parallel", "1.5", "parse error"},
      {"max-parallel", "08", "parse error"},
      {"max-parallel", "0x", "parse error"},
      {"max-parallel", "_1", "parse error"},
      {"max-parallel", "1__0", "parse error"},
      {"max-parallel", "1_", "parse error"},
      {"max-parallel", "9223372036854775808", "value out of range"},
      {"n", "4294967296", "value out of range"},  // past a 32-bit target
  };
  for (const auto& tc : bad) {
    Cmd c;
    Error err = c.fs.Parse({std::string("-") + tc.flag, tc.in});
    EXPECT_EQ(err.message(),
              std::string("invalid value \"") + tc.in + "\" for flag -" + tc.flag + ": " + tc.reason);
    EXPECT_EQ(c.max, 4);  // a rejected value leaves the default
  }
}

TEST(FlagSet, RealNumbers) {
  struct Good {
    const char* in;
    double want;
  };
  // Hexadecimal forms scale by a power of two: 0x1p-2 is 1/4, and 0X1.8P1 is 1.5*2 = 3. A value
  // too small for a double, 1e-400, is accepted as 0.
  const Good good[] = {{"0.92", 0.92},     {"1", 1},          {"-.5", -0.5},     {"5.", 5},
                       {"1e3", 1000},      {"1E-2", 0.01},    {"+2.5e+1", 25},   {"0x1p-2", 0.25},
                       {"0X1.8P1", 3},     {"1_000.5", 1000.5}, {"1e-400", 0},   {"inf", HUGE_VAL},
                       {"-Infinity", -HUGE_VAL}};
  for (const auto& tc : good) {
    // Starts at a value no row expects, so a row wanting 0 passes only if the parser stored it.
    double v = -1;
    ASSERT_EQ(FlagSet::ParseFloatText(tc.in, &v), "") << tc.in;
    EXPECT_EQ(v, tc.want) << tc.in;
  }
  double nan = 0;
  ASSERT_EQ(FlagSet::ParseFloatText("NaN", &nan), "");
  // NaN is unequal even to itself, so it can't be a row in the table above.
  EXPECT_TRUE(std::isnan(nan));
  struct Bad {
    const char* in;
    const char* reason;
  };
  // A hexadecimal fraction needs its p exponent, so 0x1.8 is refused. Unlike underflow, overflow
  // is an error: 1e400 is out of range.
  const Bad bad[] = {{"", "parse error"},     {"abc", "parse error"}, {".", "parse error"},
                     {"1e", "parse error"},   {"1e+", "parse error"}, {"0x1.8", "parse error"},
                     {"1.2.3", "parse error"}, {"1_", "parse error"}, {"_1", "parse error"},
                     {"+nan", "parse error"}, {"infin", "parse error"}, {"0.92 ", "parse error"},
                     {"1e400", "value out of range"}, {"-1e309", "value out of range"}};
  for (const auto& tc : bad) {
    // The 7 must survive, since a refused text leaves the target untouched.
    double v = 7;
    EXPECT_EQ(FlagSet::ParseFloatText(tc.in, &v), tc.reason) << tc.in;
    EXPECT_EQ(v, 7) << tc.in;
  }

  struct Text {
    double v;
    const char* want;
  };
  // Texts are the shortest that read back to the same double, hence the 17 digits for 0.1 + 0.2.
  // The exponent form starts at 1e6 on the large side and below 0.0001 on the small side.
  const Text texts[] = {{0.92, "0.92"},    {0, "0"},          {-0.0, "-0"},        {100000, "100000"},
                        {1e6, "1e+06"},    {1234567, "1.234567e+06"}, {0.0001, "0.0001"},
                        {0.00001, "1e-05"}, {-2.5, "-2.5"},   {1e21, "1e+21"},     {1.5e-300, "1.5e-300"},
                        {HUGE_VAL, "+Inf"}, {-HUGE_VAL, "-Inf"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& tc : texts) EXPECT_EQ(FlagSet::FormatFloat(tc.v), tc.want) << tc.v;

  FlagSet fs("run");
  std::string out;
  fs.SetOutput([&](std::string_view t) { out += t; });
  double pct = 0, zero = 0;
  fs.Float("context-rotate-pct", &pct, 0.92, "share");
  fs.Float("z", &zero, 0, "");
  EXPECT_EQ(pct, 0.92);
  EXPECT_EQ(fs.Defaults(), "  -context-rotate-pct float\n    \tshare (default 0.92)\n  -z float\n    \t\n");
  ASSERT_TRUE(fs.Parse({"--context-rotate-pct=0.5"}).ok());
  EXPECT_EQ(pct, 0.5);
  Error err = fs.Parse({"-z", "x"});
  EXPECT_EQ(err.message(), R"(invalid value "x" for flag -z: parse error)");
}

TEST(FlagSet, ErrorsWriteMessageThenUsage) {
  struct Case {
    std::vector<std::string> in;
    const char* msg;
  };
  // Messages name the flag with one dash and without its value, so --nope=1 is reported as -nope.
  // A duration needs a unit, so a bare 5 fails.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-api"}, "flag needs an argument: -api"},
      {{"-interval", "x"}, R"(invalid value "x" for flag -interval: parse error)"},
      {{"-interval=5"}, R"(invalid value "5" for flag -interval: parse error)"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
  };
  for (const auto& tc : cases) {
    Cmd c;
    Error err = c.fs.Parse(tc.in);
    ASSERT_FALSE(err.ok()) << tc.msg;
    EXPECT_EQ(err.message(), tc.msg);
    // Callers tell a request for help from a real mistake by this check.
    EXPECT_FALSE(err.Is("help"));
    EXPECT_EQ(c.out, std::string(tc.msg) + "\n" + kUsage);
  }
}

TEST(FlagSet, HelpUnlessDefined) {
  // Help prints the usage without a message line and ends the parse, so -n 3 after it is never
  // read and n stays 0.
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    Cmd c;
    Error err = c.fs.Parse({"-v", h, "-n", "3"});
    EXPECT_TRUE(err.Is("help")) << h;
    EXPECT_EQ(err.message(), "flag: help requested");
    EXPECT_EQ(c.out, kUsage);
    EXPECT_TRUE(c.verbose);  // flags before the help word were taken
    EXPECT_EQ(c.n, 0);
  }
  // Once a set defines help itself, the word is an ordinary flag and Parse succeeds.
  FlagSet fs("x");
  bool help = false;
  fs.Bool("help", &help, false, "");
  ASSERT_TRUE(fs.Parse({"--help"}).ok());
  EXPECT_TRUE(help);
}

TEST(FlagSet, UsageLayoutRules) {
  // With an empty name the heading is just "Usage:".
  FlagSet fs("");
  bool b = false, bb = false, q = false;
  std::string s;
  int64_t i = 0;
  Duration d{};
  fs.Bool("x", &b, true, "one letter");
  fs.Bool("xy", &bb, false, "two letters");
  fs.Bool("q", &q, false, "a `mode` word");  // the backquoted word shows even for a boolean
  fs.String("s", &s, "a\"b", "quoted default");
  fs.Int("i", &i, -1, "negative default");
  // An empty description still gets its indented line, and the default follows after a space.
  fs.Dur("d", &d, std::chrono::milliseconds(1500), "");
  EXPECT_EQ(fs.Usage(),
            "Usage:\n"
            "  -d duration\n"
            "    \t (default 1.5s)\n"
            "  -i int\n"
            "    \tnegative default (default -1)\n"
            "  -q mode\n"
            "    \ta mode word\n"
            "  -s string\n"
            "    \tquoted default (default \"a\\\"b\")\n"
            "  -x\tone letter (default true)\n"
            "  -xy\n"
            "    \ttwo letters\n");
}

}  // namespace
}  // namespace base
