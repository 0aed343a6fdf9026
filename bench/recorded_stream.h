// A long Runtime stream made from a short recorded one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// Writes to `file` the recording's lines before its last line containing
// `last_marker`, repeated up to `bytes`, then that line. Each copy after the
// first has every `fresh_ids` prefix (such as "\"prt_") followed by the
// copy's number, so ids that a reader remembers stay unique as in a long
// run. Returns the number of lines written (zero when the recording is
// unreadable or lacks either).
inline std::size_t WriteRepeatedRecording(const std::filesystem::path& file, const std::string& recording,
                                          std::size_t bytes, const std::string& last_marker,
                                          const std::vector<std::string>& fresh_ids = {}) {
  std::ifstream in(recording, std::ios::binary);
  std::vector<std::string> body;
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (line.find(last_marker) != std::string::npos) {
      last = line;
    } else if (!line.empty()) {
      body.push_back(line);
    }
  }
  if (body.empty() || last.empty()) return 0;
  std::ofstream out(file, std::ios::binary);
  std::size_t written = 0, lines = 0;
  for (std::size_t copy = 0; written < bytes; ++copy) {
    for (const auto& l : body) {
      std::string line = l;
      if (copy > 0) {
        const std::string tag = std::to_string(copy) + "_";
        for (const auto& prefix : fresh_ids) {
          for (std::size_t at = line.find(prefix); at != std::string::npos; at = line.find(prefix, at + prefix.size() + tag.size())) {
            line.insert(at + prefix.size(), tag);
          }
        }
      }
      out << line << '\n';
      written += line.size() + 1;
      ++lines;
    }
  }
  out << last << '\n';
  return lines + 1;
}

}  // namespace bench
