// The LAN announcement seen by an independent mDNS client: the announcing
// program runs in one network namespace, python3-zeroconf browses from a
// second one joined to it by a veth pair, so no multicast ever reaches a
// real network. Needs root (namespaces); skipped with the reason otherwise.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using ::testing::HasSubstr;

constexpr const char* kPython = "/usr/bin/python3";

// Browses for the service type for the given seconds; one JSON line per
// event on standard output.
constexpr const char* kBrowser = R"PY(
import json, sys, time
from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

zc = Zeroconf(interfaces=[sys.argv[2]], ip_version=IPVersion.V4Only)

def changed(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added:
        info = zeroconf.get_service_info(service_type, name, timeout=5000)
        ev = {"event": "added", "name": name}
        if info:
            ev["addresses"] = info.parsed_addresses()
            ev["port"] = info.port
            ev["server"] = info.server
            ev["txt"] = {k.decode(): (v.decode() if v is not None else None) for k, v in info.properties.items()}
        print(json.dumps(ev, sort_keys=True), flush=True)
    elif state_change is ServiceStateChange.Removed:
        print(json.dumps({"event": "removed", "name": name}), flush=True)

ServiceBrowser(zc, "_marrowbay._tcp.local.", handlers=[changed])
print(json.dumps({"event": "browsing"}), flush=True)
end = time.time() + float(sys.argv[1])
while time.time() < end:
    time.sleep(0.05)
zc.close()
)PY";

bool Ok(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A child with its standard input and output as pipes.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffered;

  static Child Start(const std::vector<std::string>& argv) {
    int to[2], from[2];
    Child c;
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    c.in = to[1];
    c.out = from[0];
    return c;
  }
  // The next line, or "" when none came within the time.
  std::string Line(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto nl = buffered.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return {};
      buffered.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The first line holding `text`.
  std::string LineWith(const std::string& text, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::string line = Line(std::chrono::seconds(1));
      if (line.find(text) != std::string::npos) return line;
    }
    return {};
  }
  void CloseInput() {
    if (in >= 0) ::close(in);
    in = -1;
  }
  int Reap(bool kill) {
    if (pid <= 0) return -1;
    if (kill) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    CloseInput();
    if (out >= 0) ::close(out);
    out = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

class MdnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!Ok("ip -V")) GTEST_SKIP() << "the ip program is missing";
    if (!Ok(std::string(kPython) + " -c 'import zeroconf'")) GTEST_SKIP() << "python3-zeroconf is not installed";
    std::string id = std::to_string(::getpid());
    srv_ = "vtmdns-s-" + id;
    cli_ = "vtmdns-c-" + id;
    if (!Ok("ip netns add " + srv_)) GTEST_SKIP() << "cannot create a network namespace here";
    ASSERT_TRUE(Ok("ip netns add " + cli_));
    made_ = true;
    const std::string s = "ip -n " + srv_ + " ", c = "ip -n " + cli_ + " ";
    ASSERT_TRUE(Ok(s + "link add vs0 type veth peer name vc0 netns " + cli_));
    ASSERT_TRUE(Ok(s + "addr add 10.213.0.1/24 dev vs0"));
    ASSERT_TRUE(Ok(c + "addr add 10.213.0.2/24 dev vc0"));
    for (const auto& ns : {s, c}) ASSERT_TRUE(Ok(ns + "link set lo up"));
    ASSERT_TRUE(Ok(s + "link set vs0 up"));
    ASSERT_TRUE(Ok(c + "link set vc0 up"));
    script_ = "/tmp/vt-mdns-browse-" + id + ".py";
    std::ofstream(script_) << kBrowser;
  }
  void TearDown() override {
    announcer_.Reap(true);
    browser_.Reap(true);
    if (made_) {
      Ok("ip netns del " + srv_);
      Ok("ip netns del " + cli_);
    }
    if (!script_.empty()) std::remove(script_.c_str());
  }

  std::string srv_, cli_, script_;
  bool made_ = false;
  Child announcer_, browser_;
};

TEST_F(MdnsTest, ZeroconfSeesTheServiceItsAddressAndTextAndItsGoodbye) {
  browser_ = Child::Start({"ip", "netns", "exec", cli_, kPython, script_, "60", "10.213.0.2"});
  ASSERT_GT(browser_.pid, 0);
  ASSERT_THAT(browser_.LineWith("browsing", std::chrono::seconds(30)), HasSubstr("browsing"));

  announcer_ = Child::Start({"ip", "netns", "exec", srv_, MDNS_ANNOUNCE_BIN, "http://10.213.0.1:18091",
                             "7f3a9c21-aaaa-4bbb-8ccc-000000000001", "Lab PC.local"});
  ASSERT_GT(announcer_.pid, 0);
  std::string start = announcer_.LineWith("Device Heartbeat", std::chrono::seconds(30));
  EXPECT_THAT(start, HasSubstr("实例 Lab-PC-local"));

  std::string added = browser_.LineWith("\"added\"", std::chrono::seconds(30));
  ASSERT_FALSE(added.empty()) << "the browser never saw the service";
  EXPECT_THAT(added, HasSubstr("\"name\": \"Lab-PC-local._marrowbay._tcp.local.\""));
  EXPECT_THAT(added, HasSubstr("\"addresses\": [\"10.213.0.1\"]"));
  EXPECT_THAT(added, HasSubstr("\"port\": 18091"));
  EXPECT_THAT(added, HasSubstr("\"txt\": {\"device\": \"Lab PC.local\", \"scheme\": \"http\", "
                               "\"workspace\": \"7f3a9c21-aaaa-4bbb-8ccc-000000000001\"}"));
  EXPECT_THAT(added, ::testing::Not(HasSubstr("token")));

  announcer_.CloseInput();
  EXPECT_THAT(announcer_.LineWith("stopped", std::chrono::seconds(30)), HasSubstr("stopped"));
  EXPECT_EQ(announcer_.Reap(false), 0);
  std::string removed = browser_.LineWith("\"removed\"", std::chrono::seconds(30));
  EXPECT_THAT(removed, HasSubstr("Lab-PC-local._marrowbay._tcp.local."));
}

}  // namespace
