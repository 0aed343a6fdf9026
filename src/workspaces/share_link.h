// The share link that carries a workspace to a phone or another machine
// (gateway address, device id, workspace id, token in the fragment), reading
// it back into config.json (`init`), and the helpers for links copied out of
// a console that wrapped them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "front/io.h"

namespace workspaces {

// <api without trailing "/">/?device=<id>&ws=<id>#t=<token>; the device pair
// only when the device id is not empty. Query components are escaped.
std::string PairingLink(std::string_view api, std::string_view ws, std::string_view token, std::string_view device);

// The text without tabs, line feeds and carriage returns, trimmed, and how
// many such characters were removed.
struct Stripped {
  std::string text;
  int removed = 0;
};
Stripped StripPasteLineBreaks(std::string_view text);

// On Windows ("windows"), a warning when the link and its indentation are
// wider than the console (120 columns); otherwise "".
std::string PasteWrapNotice(std::string_view os, int indent, std::string_view link, std::string_view prog);

// A share link read back: the gateway origin ("http://localhost:18091" when
// the link names no scheme and host), the workspace id and the token.
struct ShareLink {
  std::string origin;
  std::string ws;
  std::string token;
  int removed = 0;  // paste breaks removed before parsing
};
// Fails with a text for the user on a link that is not one, that lacks the
// workspace id or the token, names another scheme than http(s), or carries an
// id or token that is not safe to store and send.
base::Result<ShareLink> ParseShareLink(std::string_view link);

// `init`: parses the link and writes config.json for `folder` (made
// absolute), carrying over the machine's device id and Runtime settings and
// archiving the configuration of another workspace first.
base::Error InitFromShareLinkQuiet(std::string_view link, std::string_view folder, bool quiet, front::Io& io);

}  // namespace workspaces
