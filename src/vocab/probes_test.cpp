/*
 * Runs the recognisers over one table of commands and expected answers, then tests host parsing,
 * the local-host check and the find scan with single assertions. In the first test the loop calls
 * each row's function on its text and compares the result with the answer the row wants. Many rows
 * differ from a neighbour in one word or option, so a recogniser that becomes too wide or too
 * narrow fails on a named row. The two tests share no state.
 */
#include "vocab/probes.h"

#include <gtest/gtest.h>

#include <functional>

namespace vocab {
namespace {

// One row of the table. The name is only printed on failure, so several rows may share it, and it
// need not match the function: env stands for DumpsWholeEnvironment.
struct Case {
  const char* name;
  // A plain function converts to this type, and the C string in text converts to the string_view
  // at the call.
  std::function<bool(std::string_view)> fn;
  const char* text;
  bool want;
};

TEST(Probes, ReadOnlyFormsAndTransfers) {
  const Case cases[] = {
      {"ipconfig", IsReadOnlyIpconfig, "ipconfig getifaddr en0", true},
      {"ipconfig", IsReadOnlyIpconfig, "ipconfig set en0 dhcp", false},
      {"ipconfig", IsReadOnlyIpconfig, "ipconfig", false},
      {"scutil", IsReadOnlyScutil, "scutil --nc list", true},
      {"scutil", IsReadOnlyScutil, "scutil --nc start x", false},
      {"scutil", IsReadOnlyScutil, "scutil --set hostname x", false},
      {"sysctl", IsReadOnlySysctl, "sysctl -a", true},
      {"sysctl", IsReadOnlySysctl, "/usr/sbin/sysctl kern.ostype", true},
      {"sysctl", IsReadOnlySysctl, "sysctl", false},
      {"sysctl", IsReadOnlySysctl, "sysctl -w a=1", false},
      {"sysctl", IsReadOnlySysctl, "sysctl a=1", false},
      {"ifconfig", IsReadOnlyIfconfig, "ifconfig", true},
      {"ifconfig", IsReadOnlyIfconfig, "ifconfig en0", true},
      {"ifconfig", IsReadOnlyIfconfig, "ifconfig en0 down", false},
      {"sed", IsReadOnlySed, "sed -n 1,5p f", true},
      {"sed", IsReadOnlySed, "sed -i s/a/b/ f", false},
      {"sed", IsReadOnlySed, "sed -ni p f", false},
      {"sed", IsReadOnlySed, "sed --in-place=.bak s/a/b/ f", false},
      {"sed", IsReadOnlySed, "sed -n '/x/p;s/a/b/g' f", true},
      {"sed", IsReadOnlySed, "sed -e 's|/a|/b|2' -e 10q f", true},
      {"sed", IsReadOnlySed, "sed '1r header.txt' f", false},  // r names a file the probe does not judge
      {"sed", IsReadOnlySed, "sed 'e rm -rf x' f", false},
      {"sed", IsReadOnlySed, "sed '1e date' f", false},
      {"sed", IsReadOnlySed, "sed 's/.*/date/e' f", false},
      {"sed", IsReadOnlySed, "sed -n 's/a/b/w out.txt' f", false},
      {"sed", IsReadOnlySed, "sed -n '/x/w out.txt' f", false},
      {"sed", IsReadOnlySed, "sed -ne 'p;w out' f", false},
      {"sed", IsReadOnlySed, "sed --expression='1W log' f", false},
      {"sed", IsReadOnlySed, "sed -f script.sed f", false},
      {"sed", IsReadOnlySed, "sed 's/a/b/' out.w", true},
      {"defaults", IsReadOnlyDefaults, "defaults -host h read nsglobaldomain", true},
      {"defaults", IsReadOnlyDefaults, "defaults domains", true},
      {"defaults", IsReadOnlyDefaults, "defaults delete x", false},
      {"gitconfig", IsReadOnlyGitConfig, "git config --get user.name", true},
      {"gitconfig", IsReadOnlyGitConfig, "git config --list", true},
      {"gitconfig", IsReadOnlyGitConfig, "git config user.name", true},
      {"gitconfig", IsReadOnlyGitConfig, "git config user.name bob", false},
      {"gitconfig", IsReadOnlyGitConfig, "git config --unset user.name", false},
      {"gitconfig", IsReadOnlyGitConfig, "git -c repo config user.name", false},
      {"env", DumpsWholeEnvironment, "env", true},
      {"env", DumpsWholeEnvironment, "env -i", true},
      {"env", DumpsWholeEnvironment, "set", true},
      {"env", DumpsWholeEnvironment, "export -p", true},
      {"env", DumpsWholeEnvironment, "declare -x", true},
      {"env", DumpsWholeEnvironment, "printenv path", true},
      {"env", DumpsWholeEnvironment, "env foo=1 make", false},
      {"env", DumpsWholeEnvironment, "set -e", false},
      {"env", DumpsWholeEnvironment, "export foo=1", false},
      {"curl", CurlLocalProbe, "curl -d x 127.0.0.1:8080/api", true},
      {"curl", CurlLocalProbe, "curl -d x nas:8080/api", false},
      // Names the resolver's search list or the link may answer, and
      // requests sent elsewhere than the address written, are not local.
      {"curl", CurlLocalProbe, "curl nas:8080/api", false},
      {"curl", CurlLocalProbe, "curl http://printer.local/", false},
      {"curl", CurlLocalProbe, "curl -x 203.0.113.7:3128 127.0.0.1/", false},
      {"curl", CurlLocalProbe, "curl --socks5-hostname=203.0.113.7 localhost/", false},
      {"curl", CurlLocalProbe, "curl --resolve localhost:80:203.0.113.7 http://localhost/", false},
      {"curl", CurlLocalProbe, "curl --connect-to ::203.0.113.7: http://localhost/", false},
      {"curl", CurlLocalProbe, "curl -x post -d a localhost:8080/api", true},
      {"curl", CurlLocalProbe, "curl http://2130706433/", true},
      {"curl", CurlLocalProbe, "curl http://0x7f000001/", true},
      {"curl", CurlLocalProbe, "curl http://0177.0.0.1/", true},
      {"curl", CurlLocalProbe, "curl http://0xa000001/", false},
      {"curl", CurlLocalProbe, "curl http://3405803786/", false},
      {"curl", CurlLocalProbe, "curl http://api.localhost:3000/", true},
      {"curl", CurlLocalProbe, "curl -so out.txt 10.0.0.2/f", true},
      {"curl", CurlLocalProbe, "curl -o 10.0.0.2 203.0.113.7/f", false},
      {"curl", CurlLocalProbe, "curl 127.0.0.1 203.0.113.7", false},
      {"curl", CurlLocalProbe, "curl -s", false},
      {"curl", CurlLocalProbe, "curl localhost:1/a | jq . ; curl 8.8.8.8", false},
      {"wget", DownloadOnlyTransfer, "wget 203.0.113.7/f", true},
      {"wget", DownloadOnlyTransfer, "wget --post-data=a 203.0.113.7/f", false},
      {"curl", DownloadOnlyTransfer, "curl -x post 203.0.113.7/f", false},
      {"rsync", LocalOnlyTransfer, "rsync -a src/ backup/", true},
      {"rsync", OutboundTransfer, "rsync -a src/ host:backup/", true},
      {"rsync", LocalOnlyTransfer, "rsync -a ./a:b c", true},
      {"scp", OutboundTransfer, "scp a.txt host:/tmp", true},
      {"curl", OutboundTransfer, "curl -f", true},
  };
  for (const auto& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so one run reports each failing row with its
    // command.
    EXPECT_EQ(c.fn(c.text), c.want) << c.name << ": " << c.text;
  }
}

TEST(Probes, HostsAndFindPredicates) {
  EXPECT_EQ(HostOfURLish("ssh://db.internal:5432/x?y"), "db.internal");
  // The brackets separate the colons of the IPv6 address from the one before the port.
  EXPECT_EQ(HostOfURLish("[::1]:8080"), "::1");
  // A relative path and a bare word name no host; localhost is the one bare word here that does.
  EXPECT_EQ(HostOfURLish("./build"), "");
  EXPECT_EQ(HostOfURLish("README"), "");
  EXPECT_EQ(HostOfURLish("localhost"), "localhost");
  EXPECT_EQ(HostOfURLish("user@Example.com:22"), "example.com");

  for (const char* h : {"printer.local.", "172.20.1.1", "fe80::1", "::1", "localhost", "nas", "0.0.0.0"}) {
    EXPECT_TRUE(IsLocalHost(h)) << h;
  }
  for (const char* h : {"172.32.0.1", "8.8.8.8", "example.com", "", "::ffff:8.8.8.8"}) {
    EXPECT_FALSE(IsLocalHost(h)) << h;
  }

  EXPECT_EQ(FindMutatingPredicateIn("find . -name x -delete").action, "delete");
  // The scan reports the first acting predicate, so -exec is wanted although -delete follows, and
  // the folder before find does not matter.
  EXPECT_EQ(FindMutatingPredicateIn("/usr/bin/find . -exec cat {} + -delete").predicate, "-exec");
  EXPECT_EQ(FindMutatingPredicateIn("find . -fprint out").action, "write");
  EXPECT_TRUE(FindMutatingPredicateIn("find . -name x").action.empty());
  // The program name must match as a whole, not by its first letters.
  EXPECT_TRUE(FindMutatingPredicateIn("finder -delete").action.empty());
}

}  // namespace
}  // namespace vocab
