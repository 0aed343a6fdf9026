/*
 * Keeps the running console's port, key and process id in a small JSON record, and builds the
 * loopback URLs and the cookie name that go with it. The writer and the reader both take the path
 * as an argument and refuse the empty one that ConsoleAddressPath gives when there is no root.
 * Port and key are all or nothing on reading: a failure gives nullopt, not a half-filled record.
 */
#include "front/console_address.h"

#include <filesystem>

#include "base/json.h"
#include "platform/atomic_file.h"
#include "vocab/config_roots.h"

namespace front {

std::string ConsoleAddressPath() {
  const std::string root = vocab::MarrowBayConfigRoot();
  if (root.empty()) return {};
  return (std::filesystem::path(root) / "desktop_console.json").string();
}

base::Error WriteConsoleAddress(const std::string& path, const ConsoleAddress& address) {
  if (path.empty()) return base::Error::New("no configuration folder for the console's address");
  if (auto err = platform::MkdirAll(std::filesystem::path(path).parent_path().string(), 0700)) return err;
  base::Json doc = base::Json::object();
  doc["port"] = address.port;
  doc["key"] = address.key;
  doc["pid"] = address.pid;
  return platform::WriteFileAtomic(path, base::WriteJsonIndentLine(doc), 0600);
}

std::optional<ConsoleAddress> ReadConsoleAddress(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto data = platform::ReadStateFile(path);
  if (!data.ok()) return std::nullopt;
  auto doc = base::ParseJson(*data);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  ConsoleAddress a;
  auto port = doc->find("port");
  auto key = doc->find("key");
  auto pid = doc->find("pid");
  if (port == doc->end() || !port->is_number_integer() || key == doc->end() || !key->is_string()) return std::nullopt;
  // Read as 64 bits so that the range test comes before the cast to int: 65535 is kept, 65536 is
  // turned down.
  const std::int64_t port_number = port->get<std::int64_t>();
  if (port_number < 1 || port_number > 65535) return std::nullopt;
  a.port = static_cast<int>(port_number);
  a.key = key->get<std::string>();
  // The pid is optional: a missing or non-integer one leaves 0 and the record still counts.
  if (pid != doc->end() && pid->is_number_integer()) a.pid = pid->get<std::int64_t>();
  if (a.key.empty()) return std::nullopt;
  return a;
}

std::string ConsoleURL(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

std::string ConsoleOpenURL(int port, std::string_view key) { return ConsoleURL(port) + "?key=" + std::string(key); }

std::string ConsoleCookieName(int port) { return "marrowbay_console_" + std::to_string(port); }

}  // namespace front
