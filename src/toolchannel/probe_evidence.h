// How the tool-channel probe judges a run: by the probe file on disk that
// must hold this probe's random text and by a successful line of the
// controlled tool in the probe's tool journal, never by what a Runtime says.
// When that evidence is missing: whether the Runtime did not get to run at
// all, refused our text as an injection, or whose side is at fault.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "toolchannel/journal.h"

namespace toolchannel {

// "probe_<tier>.txt".
std::string ToolChannelProbeFile(std::string_view tier);

// Every entry of a journal file; none for a blank path or an unreadable file.
std::vector<ToolJournalEntry> ToolJournalEntriesOf(const std::string& path);
// The entries whose tool is exactly `tool`, in journal order.
std::vector<ToolJournalEntry> ToolJournalAttemptsFor(const std::string& path, std::string_view tool);

// No error when the probe file holds the nonce and the journal has a
// successful line of the tier's tool; else the error says what is missing.
base::Error VerifyProbeSideEffect(const std::string& dir, const std::string& journal, std::string_view tier,
                                  std::string_view nonce);

// (blocked, reason): the Runtime did not get to work at all (login, rate
// limit or quota, network, the provider's own failure).
std::pair<bool, std::string> ToolChannelRunBlocked(std::string_view output);

// (phrase, hit): the output refuses our text as a suspected injection.
std::pair<std::string, bool> ToolChannelInjectionRefusal(std::string_view output);

// The line of the output in which the Runtime says what became of our
// server ("... MCP server 'marrowbay' ..."), trimmed; empty when none does.
std::string ToolChannelServerLeftOut(std::string_view output);

// (state, text) of a Runtime run without the evidence that was not blocked:
// a defect of ours, or a Runtime that does not use the channel.
std::pair<std::string, std::string> ToolChannelBlame(const std::string& dir, const std::string& journal,
                                                     std::string_view tier, std::string_view nonce,
                                                     std::string_view output);

}  // namespace toolchannel
