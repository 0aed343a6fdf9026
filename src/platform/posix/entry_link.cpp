/*
 * Makes a link of the requested form at `link`; only symbolic links are made here, and any other
 * form gives an error of kind "unsupported".
 */
#include "platform/entry_link.h"

#include <unistd.h>

#include <cerrno>

#include "platform/posix/sys_error.h"

namespace platform {

base::Error MakeLinkForm(LinkForm form, const std::string& target, const std::string& link) {
  if (form != LinkForm::kSymbolic) {
    return base::Error::New(std::string(LinkFormName(form)) + " " + link + ": not available on this system",
                            "unsupported");
  }
  // The target need not exist.
  if (::symlink(target.c_str(), link.c_str()) != 0) return posix::SysError(errno, "symlink " + target, link);
  return {};
}

}  // namespace platform
