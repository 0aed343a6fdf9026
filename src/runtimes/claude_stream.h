// Claude-format output: the result object and the streamed events
// (`--output-format stream-json`), turned into progress items, the context
// tokens in use and the run's usage. Also used by adapters of other kinds
// whose events have the same shape.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_fast.h"
#include "runtimes/adapter.h"

namespace runtimes {

// The JSON object of a result: the single object of the JSON output form or
// a stream line of type "result".
struct ClaudeResult {
  std::string result;
  std::string session_id;
  bool is_error = false;
  std::string subtype;
  std::string type;
  std::vector<std::string> errors;
  long long input_tokens = 0;
  long long output_tokens = 0;
  long long cache_read_input_tokens = 0;
  long long cache_creation_input_tokens = 0;
  double total_cost_usd = 0;

  // The first non-blank entry of errors, trimmed; else the trimmed subtype
  // when is_error and it is neither empty nor "success"; else empty.
  std::string ErrorSummary() const;
};
std::optional<ClaudeResult> DecodeClaudeResult(std::string_view text);
// The same from an object already read.
std::optional<ClaudeResult> DecodeClaudeResult(base::JsonView object);

// One block of a message; its texts, input and content look into the
// message's document and are valid as long as it is.
struct ContentBlock {
  std::string_view type;
  std::string_view text;
  std::string_view name;
  std::string_view id;
  base::JsonView input;
  std::string_view tool_use_id;
  std::optional<bool> is_error;
  base::JsonView content;
};

// The `content` list of a raw message; none when the message is empty or
// does not decode.
std::vector<ContentBlock> DecodeContentBlocks(base::JsonView message);
// The same into *out (cleared first, its room kept); false, with *out
// empty, when there are none.
bool DecodeContentBlocksInto(base::JsonView message, std::vector<ContentBlock>* out);
// A JSON text gives the text; a list of parts gives the non-blank part texts
// joined by line feeds; anything else gives empty text.
std::string ToolResultText(base::JsonView content);
// The last n non-blank lines (trailing blanks and tabs removed), trimmed,
// at most 900 characters and "…".
std::string TailLines(std::string_view text, std::size_t n);
// The same written over `out` (its room kept).
void TailLinesTo(std::string& out, std::string_view text, std::size_t n);

// The run state of the stream parser.
class ClaudeStream {
 public:
  explicit ClaudeStream(UsageInputSemantics sem = UsageInputSemantics::kExcludesCache) : sem_(sem) {}

  // Every progress item of one stream line added to `out`; updates the run
  // state.
  void ProgressInto(std::string_view line, ProgressList& out);
  // The same items as a list of their own.
  std::vector<ProgressItem> ProgressAll(std::string_view line);
  long long ContextUsedTokens() const { return context_tokens_; }
  RuntimeUsage Usage() const { return usage_; }
  UsageInputSemantics Semantics() const { return sem_; }

 private:
  void AssistantItems(const std::vector<ContentBlock>& blocks, ProgressList& out);
  void ToolResultItem(const std::vector<ContentBlock>& blocks, ProgressList& out);

  UsageInputSemantics sem_;
  std::set<std::string, std::less<>> tests_;
  // The blocks of the line being read (kept for their room between lines).
  std::vector<ContentBlock> blocks_;
  long long context_tokens_ = 0;
  RuntimeUsage usage_;
};

}  // namespace runtimes
