// Command-line flags with the rules our commands document: -name value,
// --name value, -name=value, boolean flags (-x, -x=false), parsing stops at the
// first non-flag word or after "--".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace base {

class FlagSet {
 public:
  // `output` receives error lines and the usage ("Usage of <name>:" and the
  // flag list); standard error by default.
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition stores the default in *target at once; the target must
  // outlive the FlagSet. Defining a name again replaces the earlier flag.
  void Bool(std::string name, bool* target, bool def, std::string usage);
  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Int(std::string name, int64_t* target, int64_t def, std::string usage);
  void Int(std::string name, int* target, int def, std::string usage);
  void Dur(std::string name, Duration* target, Duration def, std::string usage);
  // A real number ("0.92", "1e-3", "0x1p-2", "Inf"); listed as "float".
  void Float(std::string name, double* target, double def, std::string usage);

  void SetOutput(std::function<void(std::string_view)> out);

  // Parses the words. On an unknown flag it writes
  // "flag provided but not defined: -x" and the usage to the output and
  // returns an error with that text (kind "usage"; likewise for a missing or
  // bad value: "flag needs an argument: -x", `invalid value "v" for flag -x:
  // parse error`). "-h"/"-help"/"--help", unless defined, print the usage
  // and return "flag: help requested" of kind "help".
  Error Parse(const std::vector<std::string>& words);

  // Words left after the flags.
  const std::vector<std::string>& Args() const;
  // Whether a flag was given on the command line.
  bool Changed(std::string_view name) const;
  // The usage block: "Usage of <name>:\n" then Defaults().
  std::string Usage() const;
  // For each flag, sorted by name, "  -name type\n    \tusage (default ...)\n";
  // a one-letter boolean flag keeps its usage on the first line after a tab.
  // A word in backquotes in the usage names the value in place of the type.
  std::string Defaults() const;

  // Texts of real numbers as the listing shows them: shortest round-trip
  // digits, exponent form below 1e-4 and from 1e6 up ("0.92", "1e+06",
  // "+Inf"). ParseFloatText gives "" on success, else the reason
  // ("parse error" / "value out of range").
  static std::string FormatFloat(double v);
  static std::string ParseFloatText(std::string_view s, double* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
