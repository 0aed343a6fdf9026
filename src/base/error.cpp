/*
 * Builds error values: the factories mark their result as set, and wrapping copies an error with
 * context put in front, so its kind and system code survive.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace base {

Error Error::New(std::string message, std::string kind) {
  Error e;
  e.set_ = true;
  e.message_ = std::move(message);
  e.kind_ = std::move(kind);
  return e;
}

Error Error::FromSystemCode(int code, std::string message, std::string kind) {
  Error e = New(std::move(message), std::move(kind));
  // The code is only stored; unlike FromErrno, no system text is added.
  e.errno_ = code;
  return e;
}

Error Error::FromErrno(int err, std::string message, std::string kind) {
  Error e;
  e.set_ = true;
  e.kind_ = std::move(kind);
  e.errno_ = err;
  e.message_ = std::move(message);
  e.message_ += ": ";
  std::string text = std::strerror(err);
  // System texts start lower-case in our messages ("no such file or directory").
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  e.message_ += text;
  return e;
}

Error Error::Wrap(std::string_view prefix) const {
  // An unset error stays unset, so callers may wrap without checking first.
  if (!set_) return *this;
  Error e = *this;
  e.message_ = std::string(prefix) + ": " + message_;
  return e;
}

}  // namespace base
