/*
 * Turns the user's runtimes.json into registry rows and publishes them behind the built-in ones.
 * Loading takes two passes: the first decodes each entry's shape, the second judges kinds and
 * names, clears the evidence flags and builds a row whose factory holds the entry's spec.
 * Registering holds one lock from reading to publishing and swaps in a complete table at the end,
 * so an error on the way leaves the old registry in place.
 */
#include "runtimes/user_runtimes.h"

#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "runtimes/registry.h"
#include "runtimes/runtime_spec.h"
#include "runtimes/spec_adapter.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace text = vocab::text;

namespace {

constexpr const char* kFile = "runtimes.json";

std::mutex g_reload_mu;  // serialises reloads

// Puts the file name in front of the cause and keeps the cause's kind, so callers can still test
// for it; a cause without a kind becomes "invalid".
base::Error NotJSON(const base::Error& cause) {
  return base::Error::New(std::string(kFile) + " 不是合法 JSON：" + cause.message(),
                          cause.kind().empty() ? "invalid" : cause.kind());
}

// Valid JSON of the wrong shape gets the same message prefix as a syntax error.
base::Error Invalid(std::string what) { return NotJSON(base::Error::New(std::move(what), "invalid")); }

// A list of texts under `key` of an entry; absent or null gives none.
base::Error StrList(const base::Json& entry, const char* key, int n, std::vector<std::string>* out) {
  // n is the entry's number counted from 1, used for messages only. On an error, out may already
  // hold some texts; the caller then drops the whole file.
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return {};
  if (!it->is_array()) return Invalid("第 " + std::to_string(n) + " 条的 " + key + " 必须是文本列表");
  for (const auto& v : *it) {
    if (v.is_null()) {
      // A null element counts as an empty text, not as an error.
      out->emplace_back();
    } else if (v.is_string()) {
      out->push_back(v.get<std::string>());
    } else {
      return Invalid("第 " + std::to_string(n) + " 条的 " + key + " 必须是文本列表");
    }
  }
  return {};
}

// The spec object of an entry. usage_input is an integer 0 to 4 in this
// file; the word form of the spec record is accepted as well.
base::Result<RuntimeSpec> DecodeSpec(const base::Json& entry, int n) {
  auto it = entry.find("spec");
  if (it == entry.end() || it->is_null()) return RuntimeSpec{};
  if (!it->is_object()) return Invalid("第 " + std::to_string(n) + " 条的 spec 必须是对象");
  // A copy, because the number form is taken out below and the entry is const.
  base::Json obj = *it;
  std::optional<UsageInputSemantics> usage;
  auto u = obj.find("usage_input");
  if (u != obj.end() && u->is_number()) {
    // Checked as long long before narrowing: read as int, 4294967297 could turn into 1 and pass. A
    // float such as 2.0 is refused too.
    if (!u->is_number_integer() || u->get<long long>() < 0 || u->get<long long>() > 4) {
      return Invalid("第 " + std::to_string(n) + " 条的 spec.usage_input 必须是 0 到 4 的整数");
    }
    usage = static_cast<UsageInputSemantics>(u->get<int>());
    // The number must go before the shared decoder runs, which then meets the word form or no
    // field at all. The value is read first, since erasing invalidates the iterator.
    obj.erase("usage_input");
  }
  auto spec = RuntimeSpecFromJson(obj);
  if (!spec.ok()) return NotJSON(spec.error());
  if (usage) spec->UsageInput = *usage;
  return spec;
}

// Compares exactly, so the caller must pass a trimmed, lower-case kind. Built-in aliases are taken
// as well as kinds.
bool BuiltinHasKind(const std::string& kind) {
  for (const auto& d : BuiltinRuntimeDescriptors()) {
    if (d.Kind == kind) return true;
    for (const auto& a : d.Aliases) {
      if (a == kind) return true;
    }
  }
  return false;
}

}  // namespace

base::Result<std::vector<RuntimeDescriptor>> LoadCustomRuntimes(const std::string& folder) {
  std::vector<RuntimeDescriptor> rows;
  if (folder.empty()) return rows;
  std::string path = folder;
  if (path.back() != '/') path += '/';
  path += kFile;
  auto data = platform::ReadFile(path);
  if (!data.ok()) {
    // Only a file that does not exist means "no user kinds". Other failures, such as missing
    // permission, are reported so that the user's rows do not vanish silently.
    if (data.error().sys_errno() == ENOENT) return rows;
    return data.error();
  }
  auto doc = base::ParseJson(*data);
  if (!doc.ok()) return NotJSON(doc.error());
  if (doc->is_null()) return rows;
  if (!doc->is_object()) return Invalid("顶层必须是对象");
  auto list = doc->find("runtimes");
  if (list == doc->end() || list->is_null()) return rows;
  if (!list->is_array()) return Invalid("runtimes 必须是列表");

  // Decode every entry first, so a malformed file fails as such before any
  // entry is judged.
  struct Decoded {
    std::string kind;
    RuntimeDescriptor row;
    RuntimeSpec spec;
  };
  std::vector<Decoded> entries;
  int n = 0;
  for (const auto& entry : *list) {
    ++n;
    const std::string num = std::to_string(n);
    if (!entry.is_null() && !entry.is_object()) return Invalid("第 " + num + " 条必须是对象");
    // A null entry goes on as an empty object, so the second pass rejects it for its missing kind,
    // with its number.
    const base::Json e = entry.is_null() ? base::Json::object() : entry;
    Decoded d;
    if (auto k = e.find("kind"); k != e.end() && !k->is_null()) {
      if (!k->is_string()) return Invalid("第 " + num + " 条的 kind 必须是文本");
      // "Claude " becomes "claude" here, so case and blanks cannot slip past the built-in name
      // check.
      d.kind = base::ToLower(text::TrimSpace(k->get<std::string>()));
    }
    if (auto err = StrList(e, "aliases", n, &d.row.Aliases)) return err;
    if (auto err = StrList(e, "bin_exact", n, &d.row.BinExact)) return err;
    if (auto err = StrList(e, "bin_prefix", n, &d.row.BinPrefix)) return err;
    auto spec = DecodeSpec(e, n);
    if (!spec.ok()) return spec.error();
    d.spec = std::move(spec).value();
    entries.push_back(std::move(d));
  }

  // Entries are in file order, so counting again from 1 gives the same numbers as the first pass.
  n = 0;
  for (auto& d : entries) {
    const std::string num = std::to_string(++n);
    if (d.kind.empty()) return base::Error::New(std::string(kFile) + " 第 " + num + " 条缺少 kind", "invalid");
    if (BuiltinHasKind(d.kind)) {
      return base::Error::New(std::string(kFile) + " 第 " + num + " 条的 kind " + base::Quote(d.kind) +
                                  " 与内置 Runtime 重名——内置形态是实跑出来的，不允许被覆盖；换一个 kind 名",
                              "invalid");
    }
    if (text::TrimSpace(d.spec.Name).empty()) {
      return base::Error::New(std::string(kFile) + " 第 " + num + " 条缺少 spec.name", "invalid");
    }
    SpecEvidence& ev = d.spec.Evidence;
    ev.FlagsVerified = ev.ExecVerified = ev.StreamVerified = ev.ResumeVerified = ev.PermVerified = ev.AuthRequired =
        false;
    // The user's own source and note are kept; the defaults only fill empty ones.
    if (ev.Source.empty()) ev.Source = "用户自定义（runtimes.json）";
    if (ev.Note.empty()) ev.Note = "用户自定义 Runtime，Marrowbay 没有验过它的任何一条形态";

    d.row.Kind = d.kind;
    // The spec is moved away here, so all checks and changes to it must come before. Copies of the
    // row share this one const spec, and the factory keeps it alive for later calls.
    auto shared = std::make_shared<const RuntimeSpec>(std::move(d.spec));
    d.row.New = [shared]() -> base::Result<std::unique_ptr<RuntimeAdapter>> { return MakeSpecAdapter(*shared); };
    rows.push_back(std::move(d.row));
  }
  return rows;
}

base::Error RegisterCustomRuntimes(const std::string& folder) {
  // Covers the read as well as the publish: otherwise a reload that read an older file could
  // publish last and undo a newer one.
  std::lock_guard lock(g_reload_mu);
  auto user = LoadCustomRuntimes(folder);
  if (!user.ok()) return user.error();
  std::vector<RuntimeDescriptor> rows = BuiltinRuntimeDescriptors();
  std::set<std::string> kinds;
  for (const auto& d : rows) kinds.insert(d.Kind);
  for (auto& d : *user) {
    // The set starts with the built-in kinds and insert fails on a repeat, so of two "acme"
    // entries the first one stays.
    if (kinds.insert(d.Kind).second) rows.push_back(std::move(d));
  }
  PublishRuntimeRegistry(std::move(rows));
  return {};
}

}  // namespace runtimes
