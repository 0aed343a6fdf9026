// Error values: operations return a result and an error value; nothing is
// thrown across a call boundary. An Error that is ok() means "no error".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;  // no error

  // A new error with the given text.
  static Error New(std::string message, std::string kind = {});
  // An error from an operating-system call: errno is kept (sys_errno()), and
  // `kind` when given.
  static Error FromErrno(int err, std::string message, std::string kind = {});
  // An error from an operating-system call whose text the caller made
  // whole (a Windows error's own text): `code` is kept as sys_errno().
  static Error FromSystemCode(int code, std::string message, std::string kind = {});

  // Wraps the error as "<prefix>: <message>", keeping its kind and errno.
  // Wrapping no error gives no error.
  Error Wrap(std::string_view prefix) const;

  bool ok() const { return !set_; }
  explicit operator bool() const { return set_; }  // true when there is an error

  const std::string& message() const { return message_; }
  // A short machine word naming the class of failure ("not_found", "http",
  // "canceled", ...); empty when the error has no class.
  const std::string& kind() const { return kind_; }
  int sys_errno() const { return errno_; }
  bool Is(std::string_view kind) const { return set_ && kind_ == kind; }

 private:
  bool set_ = false;
  std::string message_;
  std::string kind_;
  int errno_ = 0;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T value_or(T fallback) const { return value_ ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace base
