/*
 * Supplies the home directory a Runtime runs in. When front::RuntimeHomeDirForTask names a path,
 * that directory is kept and reused for the task, and old siblings are swept first; otherwise a
 * temporary one is made, and the returned callable deletes it.
 */
#include "selection/runtime_home.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "front/local_state.h"
#include "platform/file.h"

namespace selection {

namespace fs = std::filesystem;

namespace {

constexpr auto kKeptHomeLife = std::chrono::hours(24 * 14);

void SweepOldHomes(const fs::path& homes, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  for (fs::directory_iterator it(homes, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // is_directory follows links, so symlinks are excluded separately.
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    auto mtime = fs::last_write_time(it->path(), sec);
    if (sec) continue;
    auto when = std::chrono::file_clock::to_sys(mtime);
    // Errors are dropped: a home that cannot be removed must not stop the new task.
    if (now - when >= kKeptHomeLife) fs::remove_all(it->path(), sec);
  }
}

}  // namespace

base::Result<RuntimeHome> RuntimeHomeFor(const RuntimeHomeRequest& req) {
  const std::string kept = front::RuntimeHomeDirForTask(req.config_root, req.kind, req.workspace, req.task_id);
  if (!kept.empty()) {
    const fs::path dir(kept);
    // The sweep can also take this task's own home if it is two weeks old; MakeDir then creates it
    // anew.
    SweepOldHomes(dir.parent_path(), req.now);
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    // An existing directory is the normal case on reuse.
    if (auto err = platform::MakeDir(kept, 0700); err && !err.Is("exists")) return err;
    // Touched so that a home in use is never swept.
    fs::last_write_time(dir, fs::file_time_type::clock::now(), ec);
    return RuntimeHome{kept, true, [] {}};
  }
  auto made = platform::MakeTempDir(req.tmp_dir.empty() ? "/tmp" : req.tmp_dir, req.prefix);
  if (!made.ok()) return made.error();
  const std::string dir = *made;
  // Captures the path by value, since the callable outlives this function.
  return RuntimeHome{dir, false, [dir] {
                       std::error_code ec;
                       fs::remove_all(dir, ec);
                     }};
}

}  // namespace selection
