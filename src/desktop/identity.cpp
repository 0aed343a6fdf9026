/*
 * Describes the running program from its build stamps, the compiler and the host platform, once as
 * a JSON record and once as a single line of text.
 */
#include "desktop/identity.h"

#include "platform/os.h"

namespace desktop {

bool IsDevelopmentStamp(const std::string& stamp) { return stamp == "dev" || stamp == "unknown"; }

// Clang also defines __GNUC__, so it has to be tested first or it would be reported as gcc.
std::string ToolchainVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::string PlatformWord() {
  return std::string(platform::HostOsWord()) + "/" + std::string(platform::HostArchWord());
}

base::Json IdentityRecord(const base::BuildStamps& stamps) {
  base::Json j = base::Json::object();
  j["product"] = "marrowbay-desktop";
  j["version"] = stamps.version;
  j["build"] = stamps.build;
  j["commit"] = stamps.commit;
  // Both stamps must be real: version "1.2" with commit "unknown" is not official. The build stamp
  // plays no part.
  j["official"] = !IsDevelopmentStamp(stamps.version) && !IsDevelopmentStamp(stamps.commit);
  j["toolchain"] = ToolchainVersion();
  j["platform"] = PlatformWord();
  return j;
}

std::string IdentityLine(const base::BuildStamps& stamps) {
  return "marrowbay-desktop " + stamps.version + " (build " + stamps.build + ", commit " + stamps.commit + ") " +
         PlatformWord() + " " + ToolchainVersion() + "\n";
}

}  // namespace desktop
