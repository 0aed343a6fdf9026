// Reads and writes a large JSON document (a file manifest of many entries)
// with base::ParseJson / base::WriteJsonIndent and with `jq .`, and prints
// the times side by side. Usage: vt_bench_json [entries] (default 200000).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json.h"
#include "base/json_fast.h"
#include "run_tool.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Manifest(std::size_t n) {
  std::string s = "{\"schema\":\"bench\",\"files\":{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    std::string name = "src/module" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".cpp";
    s += "\"" + name + "\":{\"sha256\":\"" + base::Sha256Hex(name) + "\",\"size\":" +
         std::to_string(i * 37 % 100000) + ",\"mode\":420,\"mtime\":1.7e9,\"note\":\"<\xe4\xb8\xad>\"}";
  }
  s += "}}";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  std::string text = Manifest(n);
  std::string tmpl = (std::filesystem::temp_directory_path() / "vt-bench-json-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  const std::string file = (dir / "manifest.json").string();
  std::ofstream(file, std::ios::binary) << text;

  int rc = 0;
  auto t0 = Clock::now();
  std::ifstream in(file, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  auto parsed = base::ParseJson(buf.str());
  auto t1 = Clock::now();
  std::string out = parsed.ok() ? base::WriteJsonIndent(*parsed) : "";
  auto t2 = Clock::now();
  // The fast reading alone, without the ordered document: what readers that
  // keep little pay for the same text.
  auto r0 = Clock::now();
  const std::size_t read_count = base::ReadJson(text).root()["files"].size();
  auto r1 = Clock::now();
  auto t2j = Clock::now();
  bool jq_ok = bench::RunTool({"jq", ".", file}, "/dev/null");
  auto t3 = Clock::now();

  std::printf("document: %zu entries, %.1f MiB\n", n, text.size() / 1048576.0);
  if (!parsed.ok()) {
    std::printf("ParseJson failed: %s\n", parsed.error().message().c_str());
    rc = 1;
  } else {
    std::printf("%-34s %8.3f s\n", "ParseJson (read + parse)", Seconds(t1 - t0));
    std::printf("%-34s %8.3f s\n", "WriteJsonIndent", Seconds(t2 - t1));
    std::printf("%-34s %8.3f s\n", "ours, read + write", Seconds(t2 - t0));
  }
  std::printf("%-34s %8.3f s  (%zu entries)\n", "ReadJson alone (no ordered doc)", Seconds(r1 - r0), read_count);
  if (jq_ok) {
    std::printf("%-34s %8.3f s\n", "jq . (read + write)", Seconds(t3 - t2j));
    if (parsed.ok()) std::printf("ratio (ours / jq): %.2f\n", Seconds(t2 - t0) / Seconds(t3 - t2j));
  } else {
    std::printf("%-34s (not available)\n", "jq .");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
