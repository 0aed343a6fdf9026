// The file-name patterns of marrowbay_glob: "/"-separated, "**" as a whole
// segment matches any number of segments (none included), and within one
// segment `*` matches any run of characters, `?` one character and `[...]`
// one character of a class (ranges a-z, "^" right after "[" negates). Every
// other character matches itself, byte for byte; a malformed class makes
// the segment fail. There is no escape character.
#pragma once

#include <string_view>
#include <vector>

namespace toolchannel {

// Whether a segment holds a pattern character (`*`, `?`, `[`).
bool IsPatternSegment(std::string_view seg);

bool GlobMatchSegment(std::string_view pattern, std::string_view name);

// Pattern segments against path segments. Runs in time proportional to
// their product, whatever the number of "**".
bool GlobMatchSegs(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path);

// Both "/"-separated.
bool GlobMatch(std::string_view pattern, std::string_view path);

// The "/"-separated parts of a text (an empty text is one empty part).
std::vector<std::string_view> SplitSlash(std::string_view s);

}  // namespace toolchannel
