// The files built into the program: the console page, the translation
// table, the links document and the commands document (src/desktop/assets/).
#pragma once

#include <string_view>

namespace desktop {

struct Assets {
  std::string_view page;      // ui.html
  std::string_view i18n;      // i18n.json
  std::string_view links;     // links.json
  std::string_view commands;  // commands.json
};

const Assets& EmbeddedAssets();

}  // namespace desktop
