// Reading the arguments of one tool call the lenient way the tools promise:
// a number given as text, a path given as a number, a switch given as "yes".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace toolchannel {

class ToolArgs {
 public:
  ToolArgs() : args_(base::Json::object()) {}
  // A value that is not an object counts as no arguments.
  explicit ToolArgs(base::Json args);

  // A JSON string as it is; missing or null: ""; any other value in its
  // plain text form (numbers in their shortest form, true/false, ...).
  std::string Text(std::string_view name) const;
  // A number truncated toward zero; a string trimmed and read as a decimal
  // integer (0 when it is not one); anything else 0.
  int64_t Integer(std::string_view name) const;
  // true, a non-zero number, or exactly "true", "1", "yes".
  bool Flag(std::string_view name) const;
  // A list of texts: an array's items in their text form, or one string
  // split at commas; each trimmed, empty ones dropped. Any other value: none.
  std::vector<std::string> Strings(std::string_view name) const;
  bool Has(std::string_view name) const;
  const base::Json& json() const { return args_; }

 private:
  const base::Json* Find(std::string_view name) const;
  base::Json args_;
};

}  // namespace toolchannel
