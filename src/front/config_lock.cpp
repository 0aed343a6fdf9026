#include "front/config_lock.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/json.h"

namespace front {
namespace {

namespace fs = std::filesystem;

// One lock guards the whole identity store: it lies in the folder that holds
// config.json and the archive folder, so an archive file (".../workspaces/x.json")
// and config.json share it. It sits outside both items, so moving or comparing
// the items never meets it.
std::string LockPathFor(const std::string& target) {
  fs::path dir = fs::path(target).parent_path();
  if (dir.filename() == "workspaces") dir = dir.parent_path();
  if (dir.empty()) dir = ".";
  return (dir / ".identity.lock").string();
}

}  // namespace

IdentityFileLock::IdentityFileLock(const std::string& target) {
  std::string lock_path = LockPathFor(target);
  if (auto err = platform::MkdirAll(fs::path(lock_path).parent_path().string(), 0700)) {
    err_ = err.Wrap("建不了身份文件的目录");
    return;
  }
  lock_ = std::make_unique<platform::FileLock>(lock_path);
  if (lock_->error()) err_ = lock_->error().Wrap("锁不上身份文件");
}

std::string IdentityFileBytes(const nlohmann::ordered_json& object) {
  return base::WriteJsonIndent(object.is_object() ? base::SortKeys(object) : object) + "\n";
}

namespace {

base::Error WriteUnlocked(const std::string& path, const nlohmann::ordered_json& object) {
  return platform::WriteFileAtomic(path, IdentityFileBytes(object), 0600);
}

}  // namespace

base::Error WriteIdentityFile(const std::string& path, const nlohmann::ordered_json& object) {
  if (path.empty()) return base::Error::New("拿不到 HOME 目录");
  IdentityFileLock lock(path);
  if (lock.error()) return lock.error();
  return WriteUnlocked(path, object);
}

base::Result<nlohmann::ordered_json> ReadIdentityFile(const std::string& path) {
  if (path.empty()) return base::Error::New("拿不到 HOME 目录", "not_found");
  auto data = platform::ReadStateFile(path);
  if (!data.ok()) return data.error();
  auto parsed = base::ParseJson(*data);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return base::Error::New(path + " 不是一个 JSON 对象", "not_object");
  return std::move(parsed).value();
}

bool AllTexts(const nlohmann::ordered_json& object) {
  if (!object.is_object()) return false;
  for (const auto& [k, v] : object.items()) {
    if (!v.is_string()) return false;
  }
  return true;
}

base::Error UpdateIdentityFile(const std::string& path, bool create,
                               const std::function<bool(nlohmann::ordered_json&)>& change) {
  if (path.empty()) return base::Error::New("拿不到 HOME 目录");
  std::error_code ec;
  // Nothing to change and nothing to create: leave no lock file behind.
  if (!create && !fs::exists(fs::symlink_status(path, ec))) return base::Error::New(path + " 不存在", "not_found");
  IdentityFileLock lock(path);
  if (lock.error()) return lock.error();
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  if (fs::exists(path, ec)) {
    auto read = ReadIdentityFile(path);
    if (!read.ok()) return read.error();
    object = std::move(read).value();
  } else if (!create) {
    return base::Error::New(path + " 不存在", "not_found");
  }
  if (!change(object)) return {};
  return WriteUnlocked(path, object);
}

}  // namespace front
