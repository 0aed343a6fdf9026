/*
 * Splits a Windows command line in two phases, because the first word follows simpler quoting
 * rules than the rest. The first phase returns where it stopped; the second goes on from there,
 * one word per round, until only blanks remain.
 */
#include "platform/arguments.h"

namespace platform {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

// The program's name: quotes group, nothing is escaped.
std::size_t ReadProgramName(std::string_view line, std::string& name) {
  std::size_t i = 0;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (Blank(c) && !quoted) {
      break;
    } else {
      name += c;
    }
  }
  return i;
}

}  // namespace

std::vector<std::string> SplitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> out;
  if (line.empty()) return out;
  std::string word;
  std::size_t i = ReadProgramName(line, word);
  out.push_back(std::move(word));
  for (;;) {
    while (i < line.size() && Blank(line[i])) ++i;
    if (i >= line.size()) break;
    word.clear();
    bool quoted = false;
    while (i < line.size() && (quoted || !Blank(line[i]))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        word.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          word += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          word += '"';
          // Skips one quote of the pair, and the step below skips the other, so the quoted part
          // stays open.
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        word.append(slashes, '\\');
        // The backslashes may have ended at a blank or at the end of the line, so the word's
        // condition is tested again before a character is taken.
        if (i < line.size() && (quoted || !Blank(line[i]))) word += line[i++];
      }
    }
    out.push_back(std::move(word));
  }
  return out;
}

}  // namespace platform
