#include "selection/runtime_home.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "front/local_state.h"

namespace selection {

namespace fs = std::filesystem;

namespace {

constexpr auto kKeptHomeLife = std::chrono::hours(24 * 14);

void SweepOldHomes(const fs::path& homes, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  for (fs::directory_iterator it(homes, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    auto mtime = fs::last_write_time(it->path(), sec);
    if (sec) continue;
    auto when = std::chrono::file_clock::to_sys(mtime);
    if (now - when >= kKeptHomeLife) fs::remove_all(it->path(), sec);
  }
}

}  // namespace

base::Result<RuntimeHome> RuntimeHomeFor(const RuntimeHomeRequest& req) {
  const std::string kept = front::RuntimeHomeDirForTask(req.config_root, req.kind, req.workspace, req.task_id);
  if (!kept.empty()) {
    const fs::path dir(kept);
    SweepOldHomes(dir.parent_path(), req.now);
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(kept.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Error::FromErrno(errno, "mkdir " + kept);
    }
    // Touched so that a home in use is never swept.
    fs::last_write_time(dir, fs::file_time_type::clock::now(), ec);
    return RuntimeHome{kept, true, [] {}};
  }
  std::string tmpl = (fs::path(req.tmp_dir.empty() ? "/tmp" : req.tmp_dir) / (req.prefix + "XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return base::Error::FromErrno(errno, "mkdtemp " + tmpl);
  const std::string dir(buf.data());
  return RuntimeHome{dir, false, [dir] {
                       std::error_code ec;
                       fs::remove_all(dir, ec);
                     }};
}

}  // namespace selection
