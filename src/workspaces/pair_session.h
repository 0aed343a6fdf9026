// `qr --all`: one scan puts every workspace of this machine on a phone. The
// gateway gets the workspaces and their tokens and answers with a short-lived
// pair token; the link carries only that pair token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "front/io.h"
#include "platform/cancel.h"

namespace workspaces {

struct PairWSItem {
  std::string ws;
  std::string token;
  std::string api;  // the gateway address its file names
};
// Every workspace of the machine with a token (archive files, then
// config.json, whose token wins), sorted by id.
base::Result<std::vector<PairWSItem>> LocalPairWorkspaces();

std::string PairSessionLink(std::string_view api, std::string_view device, std::string_view pair_token);

struct PairSessionRef {
  std::string ws;
  std::string name;
  bool claimed = false;
};
struct PairSessionResult {
  std::string link, api, device, expires_at;
  int64_t ttl_seconds = 0;
  std::vector<PairSessionRef> workspaces;
  std::vector<std::string> notes;
  std::string warning;
};

base::Result<PairSessionResult> StartPairSession(const platform::CancelToken& ctx, std::string_view api,
                                                 std::string_view device, const std::vector<PairWSItem>& items);

// Offers the machine's workspaces whose file names the gateway at `api` as
// their issuer, starts the session and shows it (JSON document or text with
// the QR code).
base::Error EmitPairSession(const platform::CancelToken& ctx, std::string_view api, std::string_view device,
                            const std::optional<std::vector<std::string>>& notes, std::string_view warning, bool json,
                            front::Io& io);

}  // namespace workspaces
