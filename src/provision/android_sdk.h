// The Android SDK folder check and the platform-tools places that the
// android_sdk registry row uses beside the search path.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/os.h"

namespace provision {

// The platform-tools candidates for `program` under LOCALAPPDATA
// (Android/Sdk/platform-tools) and the home's AppData/Local/Android/Sdk on
// Windows (name.exe first when the name has no "."); on other systems the
// home's own SDK folder (Android/Sdk on Linux, Library/Android/sdk on
// macOS), bare names only.
std::vector<std::string> SDKPlatformToolsCandidatesFor(platform::Os os, const std::string& localAppData,
                                                       const std::string& home, const std::string& program);

// The system's own SDK check: (ok, reason).
std::pair<bool, std::string> PlatformSDKCheck();
std::vector<std::string> PlatformSDKPaths(const std::string& program);

// The android_sdk row's extra check: ANDROID_HOME naming a folder, the
// home's Library/Android/sdk, then PlatformSDKCheck.
std::pair<bool, std::string> AndroidSDKCheck();
// ANDROID_HOME/platform-tools/P, <home>/Library/Android/sdk/platform-tools/P,
// then PlatformSDKPaths(P).
std::vector<std::string> AndroidPlatformToolsPaths(const std::string& program);

}  // namespace provision
