// Command lines of Runtime processes: the Windows quoting and length rules
// (pure functions, usable on any host), the refusal of batch-entry
// arguments that cmd.exe would reinterpret, and the POSIX argument limits.
// The refusals are input-channel errors: the Runtime cannot take this run's
// input on this platform, which callers tell apart from a Runtime failure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/os.h"

namespace runtimes {

// Kind of every input-channel refusal, and the sentence it stands for.
inline constexpr std::string_view kInputChannelKind = "runtime_input_channel";
inline constexpr std::string_view kInputChannelSentinel = "这一家 Runtime 在这个平台上收不下这一趟的输入";
base::Error InputChannelError(std::string msg);
bool IsInputChannelError(const base::Error& err);

inline constexpr std::size_t kWindowsCommandLineLimit = 32767;
inline constexpr std::size_t kBatchCommandLineLimit = 8191;

// Quoting that the Microsoft C runtime's argument splitting undoes.
std::string WindowsEscapeArg(std::string_view arg);
// Escaped arguments joined by single spaces.
std::string WindowsComposeCommandLine(const std::vector<std::string>& args);
// The program followed by its arguments; a batch entry goes behind
// "cmd.exe /d /s /c".
std::vector<std::string> WindowsSpawnArgv(const std::string& program, const std::vector<std::string>& args);
// UTF-16 code units of the composed command line.
std::size_t WindowsCommandLineUnits(const std::string& program, const std::vector<std::string>& args);
// UTF-16 code units of UTF-8 text (an invalid byte counts one).
std::size_t Utf16Units(std::string_view s);

// The last element of a path written with "/" or "\".
std::string PathBaseName(std::string_view path);

// Refusal of a Windows command line longer than CreateProcess (or cmd.exe
// for a batch entry) carries. `args` are those after the program.
base::Error CommandLineTooLong(const std::string& program, const std::vector<std::string>& args,
                               const std::string& prompt);
// The first character of `arg` that cmd.exe reinterprets (& | < > ^ % " CR
// LF), as UTF-8; none when the argument is safe.
std::optional<std::string> BatchUnsafeArg(std::string_view arg);
// Refusal of the first batch-entry argument holding such a character.
base::Error CheckBatchEntryArgs(const std::string& program, const std::vector<std::string>& args,
                                const std::string& prompt);
// Whether any argument holds the prompt's first 64 bytes.
bool PromptCarriedIn(const std::vector<std::string>& args, const std::string& prompt);
// Line feeds shown as " ⏎ ", cut after 80 bytes with "…".
std::string ClipArg(std::string_view arg);

// The limits execve applies on POSIX systems.
struct PosixArgLimits {
  std::size_t perArg = 131072;  // one argument or environment entry, NUL included
  std::size_t total = 0;        // argument and environment block with pointers; 0: ARG_MAX of the host
};
PosixArgLimits HostPosixArgLimits();
// Refusal of an argument or a whole argument-and-environment block that
// execve would reject with E2BIG.
base::Error PosixArgsTooLong(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::string& prompt,
                             const PosixArgLimits& limits);

// The checks that apply before starting on `os`: Windows: the length and
// batch-entry rules; elsewhere the execve limits.
base::Error CheckCommandLine(platform::Os os, const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::string& prompt);

}  // namespace runtimes
