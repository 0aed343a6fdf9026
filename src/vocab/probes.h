// Recognisers that read a command's words: read-only forms of programs that
// also change things (sysctl, sed, defaults, git config, ...), commands that
// print the whole environment, find predicates that change something, and
// the transfer programs (curl, wget, scp, rsync) with their local-address
// test. Every function takes one lower-cased command text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vocab {

bool IsReadOnlyIpconfig(std::string_view text);
bool IsReadOnlyScutil(std::string_view text);
bool IsReadOnlySysctl(std::string_view text);
bool IsReadOnlyIfconfig(std::string_view text);
bool IsReadOnlySed(std::string_view text);
// A file a sed script reads (r, R) or writes (w, W, s///w).
struct SedFile {
  char use;  // 'r' or 'w'
  std::string name;
};
// A sed script that runs a command, or, without `files`, one that reads or
// writes a file by name; with `files` those names are collected instead.
// Anything the reader cannot follow counts as acting.
bool SedScriptActs(std::string_view script, std::vector<SedFile>* files = nullptr);
bool IsReadOnlyDefaults(std::string_view text);
bool IsReadOnlyGitConfig(std::string_view text);
bool DumpsWholeEnvironment(std::string_view text);

// Sends data to another host (curl with data or a sending method; scp or
// rsync with a host:path operand).
bool OutboundTransfer(std::string_view text);
// curl or wget that only downloads.
bool DownloadOnlyTransfer(std::string_view text);
// scp or rsync between local paths.
bool LocalOnlyTransfer(std::string_view text);
// curl commands that address local hosts only.
bool CurlLocalProbe(std::string_view text);
bool CurlSegmentLocal(std::string_view segment);

struct FindPredicate {
  std::string predicate;  // "-delete", "-exec", ...; empty when none
  std::string action;     // "delete", "exec" or "write"
};
// The first predicate of a find command that changes something.
FindPredicate FindMutatingPredicateIn(std::string_view command);

// The host a URL-like word names, or "".
std::string HostOfURLish(std::string_view word);
// The stricter test of the curl probe: loopback names and addresses,
// private and link-local addresses in dotted form, names under the local
// suffixes but ".local"; not single-label names, nor numbers written in
// decimal, hex or octal unless they are loopback.
bool IsLocalProbeHost(std::string_view host);
// Loopback, private, link-local and unspecified addresses, "localhost",
// single-label names and names under local suffixes.
bool IsLocalHost(std::string_view host);

}  // namespace vocab
