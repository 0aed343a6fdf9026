#include "vocab/progress_item.h"

#include <nlohmann/json.hpp>

#include "vocab/json_fields.h"

namespace vocab {

base::Json ToJson(const ProgressItem& p) {
  base::Json j = base::Json::object();
  if (!p.kind.empty()) j["kind"] = p.kind;
  j["action"] = p.action;
  if (!p.detail.empty()) j["detail"] = p.detail;
  return j;
}

base::Error FromJson(base::JsonView j, ProgressItem* out) {
  ProgressItem p;
  jf::Reader r(j, "progressItem");
  r.Str("kind", &p.kind);
  r.Str("action", &p.action);
  r.Str("detail", &p.detail);
  if (r.error()) return r.error();
  *out = std::move(p);
  return {};
}

}  // namespace vocab
