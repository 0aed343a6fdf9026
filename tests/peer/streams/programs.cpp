#include "programs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/json.h"

namespace peerstreams {

namespace {

// Both platform calls yield something that tests true on failure, hence EXPECT_FALSE. The checks
// are non-fatal: a failed write marks the test failed, yet the caller carries on and still returns
// its ModelSource. Modes 0700 and 0600 keep the settings to their owner.
void WriteConfig(const std::string& dir, const std::string& name, const std::string& content) {
  EXPECT_FALSE(platform::MkdirAll(dir, 0700)) << dir;
  EXPECT_FALSE(platform::WriteFileAtomic(dir + "/" + name, content, 0600)) << dir << "/" << name;
}

// Appends to `out` without removing duplicates. An entry may match several shapes, and its own
// name precedes nested ones: [{"name":"a","tools":[{"function":{"name":"b"}}]}] gives a, then b.
// Other keys, such as parameter schemas, are not searched, so a "name" inside them is not taken
// for a tool.
void CollectNames(const base::Json& tools, std::vector<std::string>& out) {
  // Also covers the recursive calls, which pass nested values without checking their type.
  if (!tools.is_array()) return;
  for (const auto& t : tools) {
    if (!t.is_object()) continue;
    if (auto n = t.find("name"); n != t.end() && n->is_string()) out.push_back(n->get<std::string>());
    if (auto f = t.find("function"); f != t.end() && f->is_object()) {
      if (auto n = f->find("name"); n != f->end() && n->is_string()) out.push_back(n->get<std::string>());
    }
    if (auto d = t.find("functionDeclarations"); d != t.end()) CollectNames(*d, out);
    if (auto inner = t.find("tools"); inner != t.end()) CollectNames(*inner, out);
  }
}

}  // namespace


ModelSource PointAtStandIn(const std::string& kind, const Tree& tree, const StandIn& server) {
  ModelSource m;
  if (kind == "claude") {
    m.env = ClaudeStandInEnv(tree, server);
  } else if (kind == "codex") {
    // Each override is a "-c" followed by one key=value element. The rejected-key test finds the
    // base URL by the prefix of its element, so key and value must stay together in one string.
    m.args = {"-c", "model_provider=vtpeer",
              "-c", "model_providers.vtpeer.name=vtpeer",
              "-c", "model_providers.vtpeer.base_url=" + server.base() + "/v1",
              "-c", "model_providers.vtpeer.wire_api=responses",
              "-c", "model_providers.vtpeer.env_key=VT_PEER_MODEL_KEY",
              "-c", "model=fake-model",
              // Nothing beyond the stand-in: no update check, no analytics,
              // no plugin catalogue.
              "-c", "check_for_update_on_startup=false",
              "-c", "analytics.enabled=false",
              "-c", "features.plugins=false"};
    // VT_PEER_MODEL_KEY must match the env_key named in both the arguments and config.toml. When
    // maps of several kinds are merged, the last one wins: the OPENAI_ entries here clash with
    // qwen's, so codex has to be merged before qwen.
    m.env = {{"CODEX_HOME", tree.home() + "/.codex"},
             {"VT_PEER_MODEL_KEY", "peer-test-dummy"},
             {"OPENAI_API_KEY", ""},
             {"OPENAI_BASE_URL", ""}};
    // The same in its configuration file, for runs whose command line is
    // not ours to extend.
    WriteConfig(tree.home() + "/.codex", "config.toml",
                "model_provider = \"vtpeer\"\nmodel = \"fake-model\"\ncheck_for_update_on_startup = false\n"
                "[analytics]\nenabled = false\n[features]\nplugins = false\n"
                "[model_providers.vtpeer]\nname = \"vtpeer\"\nbase_url = \"" +
                    server.base() + "/v1\"\nwire_api = \"responses\"\nenv_key = \"VT_PEER_MODEL_KEY\"\n");
  } else if (kind == "gemini") {
    // The key-based login a user picks once, interactively.
    WriteConfig(tree.home() + "/.gemini", "settings.json",
                R"({"security":{"auth":{"selectedType":"gemini-api-key"}},)"
                R"("privacy":{"usageStatisticsEnabled":false},)"
                R"("general":{"disableAutoUpdate":true,"disableUpdateNag":true}})");
    // The base URL goes in bare here, without the /v1 that the codex, qwen, opencode and pi
    // branches append.
    m.env = {{"GOOGLE_GEMINI_BASE_URL", server.base()},
             {"GEMINI_API_KEY", "peer-test-dummy"},
             {"GOOGLE_API_KEY", ""},
             {"GOOGLE_GENAI_USE_VERTEXAI", ""},
             {"GOOGLE_GENAI_USE_GCA", ""},
             {"GOOGLE_CLOUD_PROJECT", ""}};
  } else if (kind == "qwen") {
    // Its usage statistics would go out over the network.
    WriteConfig(tree.home() + "/.qwen", "settings.json",
                R"({"privacy":{"usageStatisticsEnabled":false},)"
                R"("general":{"disableAutoUpdate":true,"disableUpdateNag":true}})");
    // An OpenAI-compatible model source, the way the program reads one
    // from the environment.
    m.env = {{"OPENAI_BASE_URL", server.base() + "/v1"},
             {"OPENAI_API_KEY", "peer-test-dummy"},
             {"OPENAI_MODEL", "fake-model"},
             {"DASHSCOPE_API_KEY", ""},
             {"QWEN_HOME", ""}};
  } else if (kind == "opencode") {
    // The user's own configuration: an OpenAI-compatible model source.
    WriteConfig(tree.home() + "/.config/opencode", "opencode.json",
                R"({"provider":{"vtpeer":{"npm":"@ai-sdk/openai-compatible","name":"vtpeer","options":{"baseURL":")" +
                    server.base() +
                    R"(/v1","apiKey":"peer-test-dummy"},"models":{"fake-model":{"name":"fake-model"}}}},)"
                    R"("model":"vtpeer/fake-model","autoupdate":false,"share":"disabled","snapshot":false})");
    // Its model catalogue and updates come from the network otherwise.
    m.env = {{"OPENCODE_DISABLE_MODELS_FETCH", "1"},
             {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
             {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
             {"npm_config_offline", "true"},
             {"npm_config_registry", "http://127.0.0.1:9/"},
             {"OPENCODE_CONFIG_CONTENT", ""}};
  } else if (kind == "pi") {
    const std::string dir = tree.home() + "/.pi/agent";
    // The URL is spliced into the JSON text unescaped, so it must hold no quotes or backslashes.
    WriteConfig(dir, "models.json",
                R"({"providers":{"vtpeer":{"baseUrl":")" + server.base() +
                    R"(/v1","api":"openai-completions","apiKey":"peer-test-dummy",)"
                    R"("models":[{"id":"fake-model"}]}}})");
    // Provider and model must repeat the provider key and model id written to models.json just
    // above.
    WriteConfig(dir, "settings.json",
                R"({"defaultProvider":"vtpeer","defaultModel":"fake-model","enableInstallTelemetry":false})");
    m.env = {{"PI_OFFLINE", "1"}, {"PI_TELEMETRY", "0"}, {"PI_SKIP_VERSION_CHECK", "1"}};
  } else {
    // Non-fatal: the caller still receives an empty ModelSource, and the test ends as failed.
    ADD_FAILURE() << "no model source known for " << kind;
  }
  return m;
}

// Expects one JSON object per log line, with the request's payload under "body". Lists keep the
// log's order.
std::vector<std::vector<std::string>> OfferedTools(const std::string& log) {
  std::vector<std::vector<std::string>> out;
  for (const auto& line : Lines(log)) {
    auto j = base::ParseJson(line);
    // The object check must come before the lookup, since indexing a JSON array or number with a
    // string key throws.
    if (!j.ok() || !j->is_object()) continue;
    const base::Json& body = (*j)["body"];
    // `body` is const, and a const lookup of an absent key is undefined in nlohmann::json, so
    // contains() has to come first.
    if (!body.is_object() || !body.contains("tools")) continue;
    std::vector<std::string> names;
    CollectNames(body["tools"], names);
    // Requests whose tools yield no names leave no entry, so an index into the result is not a
    // request number, and an empty result means no tool was offered by name.
    if (!names.empty()) out.push_back(std::move(names));
  }
  return out;
}

}  // namespace peerstreams
