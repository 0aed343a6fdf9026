// The one table from which every credential rule is derived: files and
// folders that no task may touch, the programs that print or copy a file,
// and the recognisers of commands that read a credential file or carry one
// to another host.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocab {

struct CredentialPathRow {
  std::string_view root;       // marks a command as touching credentials; may be empty
  std::string_view deny_glob;  // denied files ("**" spans folders); may be empty
};
std::span<const CredentialPathRow> CredentialPathTable();
// cat, head, tail, ... : programs that print or copy a file's content.
std::span<const std::string_view> CredentialReaders();
// ssh, scp, sftp, rsync, nc, ncat, socat, telnet.
std::span<const std::string_view> OutboundTools();

// Read-deny roots (two roots that stay readable are left out) and
// write-deny roots, sorted, with the identity paths of a moved
// configuration root added.
std::vector<std::string> CredentialDenyRoots();
std::vector<std::string> CredentialDenyWriteRoots();
std::vector<std::string> CredentialDenyRootsFromTableWith(std::span<const std::string_view> skip);

// The path tails of the read-deny roots, lower case: "~/.aws" -> ".aws".
const std::vector<std::string>& CredentialPathTails();

// A segment runs a reader on a credential file, in any spelling of its path
// tail. The command is lower-cased here.
bool ReadsCredentialFileAnyForm(std::string_view command);
// An outbound program whose command line names a credential root
// (callers pass lower-cased text).
bool OutboundCarriesCredential(std::string_view command);

}  // namespace vocab
