/*
 * Turns loosely typed JSON arguments into text, integers, flags and lists. The constructor makes
 * sure an object is held, and the readers look members up through Find. A missing or unusable
 * member gives an empty or zero result instead of an error, so a caller that must tell "absent"
 * from "zero" has to ask Has.
 */
#include "toolchannel/tool_args.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "vocab/text_util.h"

namespace toolchannel {
namespace {

// Strings come back without JSON quotes. Null becomes empty text, which is why Strings drops null
// items.
std::string PlainText(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return base::WriteJson(v);
}

}  // namespace

ToolArgs::ToolArgs(base::Json args) : args_(args.is_object() ? std::move(args) : base::Json::object()) {}

// The pointer leads into args_ and is good only while this object lives. A member that is present
// but null is still found, so callers test for null themselves.
const base::Json* ToolArgs::Find(std::string_view name) const {
  auto it = args_.find(std::string(name));
  return it == args_.end() ? nullptr : &*it;
}

bool ToolArgs::Has(std::string_view name) const {
  const base::Json* v = Find(name);
  return v != nullptr && !v->is_null();
}

std::string ToolArgs::Text(std::string_view name) const {
  const base::Json* v = Find(name);
  return v == nullptr ? std::string() : PlainText(*v);
}

int64_t ToolArgs::Integer(std::string_view name) const {
  const base::Json* v = Find(name);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      // A value above the signed range is capped instead of wrapping to a negative number:
      // 18446744073709551615 gives 9223372036854775807.
      auto u = v->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
    }
    return v->get<int64_t>();
  }
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    if (!std::isfinite(d)) return 0;
    // The bounds lie just inside 2^63, about 9.223e18, because casting a double outside the
    // int64_t range is undefined.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    std::string_view s = vocab::text::TrimSpace(v->get_ref<const std::string&>());
    // from_chars accepts a minus sign but no plus sign, so "+7" needs this step.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be used up: "12px" gives 0. Text too large for int64_t also gives 0,
    // unlike a JSON number, which is capped.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
    return out;
  }
  return 0;
}

bool ToolArgs::Flag(std::string_view name) const {
  const base::Json* v = Find(name);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    return s == "true" || s == "1" || s == "yes";
  }
  return false;
}

std::vector<std::string> ToolArgs::Strings(std::string_view name) const {
  const base::Json* v = Find(name);
  std::vector<std::string> out;
  if (v == nullptr || v->is_null()) return out;
  // The trimmed view may point into a temporary made by PlainText, so it is copied into `out`
  // before the call ends.
  auto keep = [&](std::string_view piece) {
    std::string_view t = vocab::text::TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  };
  if (v->is_array()) {
    for (const auto& e : *v) keep(PlainText(e));
  } else if (v->is_string()) {
    for (std::string_view piece : vocab::text::Split(v->get_ref<const std::string&>(), ',')) keep(piece);
  }
  return out;
}

}  // namespace toolchannel
