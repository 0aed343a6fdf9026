// Test helpers: a scratch folder, fake programs that log their arguments, a
// machine whose search path holds only those fakes, and archives built
// entry by entry (hostile ones included).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/paths.h"
#include "provision/machine.h"

namespace provision::testing {

// Supplies the surroundings that provisioning tests run in, with real files but replaced programs.
// A test takes a folder from TempDir, fills it through FakeTool and Spit, and points a Machine at
// it with FakeMachine. That machine's VT_ARGV_LOG variable names the file the fake programs append
// to, and Slurp reads it back to see what was called. BuildArchive passes entry names and link
// targets to libarchive as given, so tests can make archives an extractor should refuse. The
// scratch folder is removed when its TempDir goes out of scope, so the object must outlive
// everything that uses its paths.
class TempDir {
 public:
  TempDir() {
    auto made = platform::MakeTempDir(platform::TempDir(), "vt-prov-");
    if (made.ok()) dir_ = *made;
  }
  ~TempDir() {
    std::error_code ec;
    // Gives the owner full rights on the folder again, so a test that took them away does not
    // block the removal. Errors go into ec, as a destructor must not throw.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would delete the same folder a second time, while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return dir_; }
  std::string operator/(const std::string& rel) const { return dir_ + "/" + rel; }

 private:
  std::string dir_;
};

// A file that cannot be opened reads as an empty string, so a log that was not written looks the
// same as an empty one.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Spit(const std::string& path, const std::string& data, int mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, before the mode is set and before
  // the caller can run the file. Setting the mode afterwards also makes it independent of the
  // umask.
  std::ofstream(path, std::ios::binary) << data;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// A fake program `name` in `bin`: appends "name arg1 arg2 ..." to $VT_ARGV_LOG,
// then runs `body` (shell).
inline void FakeTool(const std::string& bin, const std::string& name, const std::string& body = "exit 0") {
  // The call is logged before the body runs, so it is recorded even when the body fails. A fake
  // npm called with "install -g x" adds the line "npm install -g x"; without VT_ARGV_LOG the body
  // runs alone.
  Spit(bin + "/" + name,
       "#!/bin/sh\n"
       "if [ -n \"$VT_ARGV_LOG\" ]; then printf '%s' \"" + name + "\" >>\"$VT_ARGV_LOG\"; "
       "for a in \"$@\"; do printf ' %s' \"$a\" >>\"$VT_ARGV_LOG\"; done; echo >>\"$VT_ARGV_LOG\"; fi\n" +
           body + "\n",
       0755);
}

// A linux machine whose PATH is `bin` (plus /bin:/usr/bin when `system`),
// HOME `home`, argv log `log`, not root, no systemd, no pauses.
inline Machine FakeMachine(const std::string& bin, const std::string& home, const std::string& log,
                           bool system = true) {
  // Hooks not replaced below keep the behaviour of the real machine.
  Machine m = RealMachine();
  m.os = "linux";
  m.arch = "amd64";
  // Replaces the whole environment. The fakes' folder comes first, so a fake wins over a system
  // program of the same name.
  m.env = {"PATH=" + bin + (system ? ":/usr/bin:/bin" : ""), "HOME=" + home, "VT_ARGV_LOG=" + log, "LANG=C.UTF-8"};
  m.runningAsRoot = [] { return false; };
  m.hasSystemd = [] { return false; };
  // Removes the pauses between tries in WaitVerify, but its deadline still follows the real steady
  // clock.
  m.sleep = [](std::chrono::milliseconds) {};
  return m;
}

struct Entry {
  enum Kind { kFile, kDir, kSymlink, kHardlink, kCharDev, kFifo } kind = kFile;
  std::string name;
  std::string data;  // file content, or the link target
  int mode = 0644;
};
inline Entry File(std::string n, std::string d, int mode = 0644) { return {Entry::kFile, std::move(n), std::move(d), mode}; }
inline Entry Dir(std::string n) { return {Entry::kDir, std::move(n), "", 0755}; }
inline Entry Link(std::string n, std::string t) { return {Entry::kSymlink, std::move(n), std::move(t), 0777}; }
inline Entry Hard(std::string n, std::string t) { return {Entry::kHardlink, std::move(n), std::move(t), 0644}; }

// Writes a tar.gz (zip=false) or zip archive of the entries, in order.
inline void BuildArchive(const std::string& path, const std::vector<Entry>& entries, bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_open_filename(a, path.c_str());
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    switch (e.kind) {
      case Entry::kFile:
        archive_entry_set_filetype(ae, AE_IFREG);
        // The size has to be known before the header is written, because tar stores it there.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::kDir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case Entry::kSymlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.data.c_str());
        break;
      case Entry::kHardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        // The link target is what makes this a hard link; the file type stays regular.
        archive_entry_set_hardlink(ae, e.data.c_str());
        break;
      case Entry::kCharDev:
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_rdev(ae, 0x0103);
        break;
      case Entry::kFifo:
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
    }
    archive_entry_set_perm(ae, static_cast<mode_t>(e.mode));
    // Sets type and permissions in one value, so the type is put back in beside the mode bits.
    archive_entry_set_mode(ae, archive_entry_filetype(ae) | static_cast<mode_t>(e.mode));
    archive_write_header(a, ae);
    // For links, data holds the target and must not be written as content.
    if (e.kind == Entry::kFile && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace provision::testing
