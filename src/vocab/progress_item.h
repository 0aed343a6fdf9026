// One progress line posted while a task runs.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fast.h"

namespace vocab {

struct ProgressItem {
  std::string kind;    // omitted when empty
  std::string action;
  std::string detail;  // omitted when empty
};

base::Json ToJson(const ProgressItem& p);
base::Error FromJson(base::JsonView j, ProgressItem* out);

}  // namespace vocab
