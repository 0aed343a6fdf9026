// Where managed toolchains live (one folder per tool under a per-user root,
// executables in its bin folder), and the environment of a child process
// with the toolchain folders in front of its PATH.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace provision {

// Path elements joined for the named system ("\" on Windows, "/" elsewhere).
std::string JoinForOS(platform::Os os, const std::vector<std::string>& parts);

// <home>/.marrowbay/toolchains; "" for a blank home.
std::string ManagedToolchainsRootFor(platform::Os os, const std::string& home);
// <root>/<tool>/bin; "" for a blank home or a blank tool name.
std::string ManagedToolchainBinFor(platform::Os os, const std::string& home, const std::string& tool);
// <localAppData>/MarrowBay/toolchains when the folder is not blank.
std::vector<std::string> LegacyManagedToolchainsRootsFor(platform::Os os, const std::string& localAppData);

// The same for this machine (M(): its system and UserHomeForToolchains()).
std::string ManagedToolchainsRoot();
std::string ManagedToolchainBin(const std::string& tool);
// The managed root, then the older root under LOCALAPPDATA when that is set.
std::vector<std::string> ManagedToolchainRootsForLookup();
// <root>/<tool>/bin for every lookup root (none for a blank tool).
std::vector<std::string> ManagedToolchainBinCandidates(const std::string& tool);

// Environment lists (NAME=VALUE). Keys compare without case on Windows,
// exactly elsewhere; the first matching entry wins.
bool EqFoldKey(std::string_view entry, std::string_view name, platform::Os os);
std::string EnvLookup(const std::vector<std::string>& env, std::string_view name, platform::Os os);
std::string EnvKey(const std::vector<std::string>& env, std::string_view name, platform::Os os);
// Puts the folders not on PATH yet (compared cleaned, exactly) in front of
// it; the key keeps its spelling; PATH is appended when the list has none.
std::vector<std::string> PrependPath(const std::vector<std::string>& env, const std::vector<std::string>& folders,
                                     platform::Os os);

// The child environment with `dirs` in front of PATH and ANDROID_HOME /
// ANDROID_SDK_ROOT set, when missing or empty, to the first existing folder
// of `sdkRoots` (an empty entry is replaced, so the child sees the value).
std::vector<std::string> ApplyToolchainEnvWith(std::vector<std::string> env, const std::vector<std::string>& dirs,
                                               const std::vector<std::string>& sdkRoots, platform::Os os);
// The same with this machine's toolchain search folders and SDK roots. The
// folders are looked up at most every couple of seconds (each candidate is
// checked through a time-limited stat, which a Runtime start should not pay
// every time); ForgetToolchainSearchDirs drops the remembered answer, as
// every install or removal of a managed toolchain does.
std::vector<std::string> ApplyToolchainEnv(std::vector<std::string> env);
void ForgetToolchainSearchDirs();

}  // namespace provision
