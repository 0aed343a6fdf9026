// Deliverable files: their artifact kind by extension, and a look at a
// delivered file on disk (present, not empty, not cut short, its text) so
// that the delivery validators judge what is really there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "workforce/delivery.h"

namespace workforce {

struct DeliveredFile {
  std::string path;  // as given, relative to the workspace
  std::string kind;  // vocab::ArtifactKindOf(path)
  bool whole = false;
  std::string why;   // what is wrong when not whole
  std::string text;  // the body of a text deliverable (Markdown, CSV, plain text)
};

// Looks at `rel` inside the workspace `root` without following links out of
// it. A missing, empty, truncated or mislabelled file is not whole. Text
// bodies are kept up to `max_text` bytes.
DeliveredFile InspectDeliverable(const std::string& root, const std::string& rel, size_t max_text = 1u << 20);

// Fills the artifact lists and the report body of a validation input from
// delivered files: only whole files count; ArtifactKinds starts with "diff"
// when any file was given; the bodies of whole text files are joined.
void FillFromDeliverables(const std::vector<DeliveredFile>& files, ValidationInput* in);

}  // namespace workforce
