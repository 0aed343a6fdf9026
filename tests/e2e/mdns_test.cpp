// The LAN announcement seen by an independent mDNS client: the announcing
// program runs in one network namespace, python3-zeroconf browses from a
// second one joined to it by a veth pair, so no multicast ever reaches a
// real network. Needs root (namespaces); skipped with the reason otherwise.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/direct_start.h"
#include "platform/paths.h"
#include "platform/process_signal.h"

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

// True only for exit status 0. The command goes through a shell with both output streams
// discarded, so a failure shows up only as false.
bool Ok(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A child with its standard input and output as pipes.
struct Child {
  // Stays -1 when the start failed and goes back to -1 after Reap; the tests check it before they
  // use the pipes.
  platform::Pid pid = -1;
  std::unique_ptr<platform::DirectProcess> process;
  std::unique_ptr<platform::PipeEnd> in, out;
  // Bytes read beyond the last line handed out. One read may bring several lines, and the later
  // ones wait here for the next call of Line.
  std::string buffered;

  static Child Start(const std::vector<std::string>& argv) {
    platform::ProcessSpec spec;
    // `argv` needs at least one element: the first is the program and the rest are its arguments.
    spec.program = argv[0];
    spec.args.assign(argv.begin() + 1, argv.end());
    spec.in = platform::Stdio::Pipe();
    spec.out = platform::Stdio::Pipe();
    // Error output goes straight to the test's own, so a Python traceback or a complaint from ip
    // is visible when a wait fails.
    spec.err = platform::Stdio::Inherit();
    Child c;
    auto started = platform::StartDirect(spec);
    if (!started.ok()) return c;
    c.process = std::move(*started);
    c.pid = c.process->pid();
    c.in = c.process->TakeStdin();
    c.out = c.process->TakeStdout();
    return c;
  }
  // The next line, or "" when none came within the time.
  std::string Line(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      // The buffer is searched before the clock is looked at, so a line that has already arrived
      // is returned even when the time is up.
      auto nl = buffered.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !out) return {};
      // Nothing to read yet: go round again, where the remaining time is worked out afresh and
      // ends the loop once it is used up.
      if (!platform::WaitReadable(*out, left).value_or(false)) continue;
      char buf[4096];
      auto n = out->Read(buf, sizeof buf);
      // End of output also gives "", so a caller cannot tell it from a timeout. An unfinished last
      // line stays in `buffered`.
      if (!n.ok() || *n == 0) return {};
      buffered.append(buf, *n);
    }
  }
  // The first line holding `text`.
  std::string LineWith(const std::string& text, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // Lines that do not match are consumed and dropped, so events must be asked for in the order
      // they occur. Each call waits at most a second, which lets the whole search overrun its
      // limit by up to about that much.
      std::string line = Line(std::chrono::seconds(1));
      if (line.find(text) != std::string::npos) return line;
    }
    return {};
  }
  void CloseInput() { in.reset(); }
  int Reap(bool kill) {
    // A second call does nothing and returns -1, which lets TearDown reap children that the test
    // has already reaped.
    if (!process) return -1;
    // Without `kill` the wait lasts until the child ends by itself, so the caller must first have
    // given it a reason to, as CloseInput does for the announcer.
    if (kill) (void)platform::SignalProcess(pid, platform::ProcessSignal::kKill);
    auto status = process->Wait();
    process.reset();
    pid = -1;
    CloseInput();
    out.reset();
    return status.ok() ? status->code : -1;
  }
};

class MdnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::CurrentUserId() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!Ok("ip -V")) GTEST_SKIP() << "the ip program is missing";
    if (!Ok(std::string(kPython) + " -c 'import zeroconf'")) GTEST_SKIP() << "python3-zeroconf is not installed";
    // The process id in the names keeps test runs going on at the same time from sharing
    // namespaces or the script file.
    std::string id = std::to_string(platform::CurrentPid());
    srv_ = "vtmdns-s-" + id;
    cli_ = "vtmdns-c-" + id;
    // A failure here is taken as a machine that does not allow namespaces, hence a skip; once the
    // first one exists, every later failure is a test failure.
    if (!Ok("ip netns add " + srv_)) GTEST_SKIP() << "cannot create a network namespace here";
    ASSERT_TRUE(Ok("ip netns add " + cli_));
    made_ = true;
    const std::string s = "ip -n " + srv_ + " ", c = "ip -n " + cli_ + " ";
    // The peer end is created directly inside the client's namespace, so neither end of the pair
    // appears in the host's own network.
    ASSERT_TRUE(Ok(s + "link add vs0 type veth peer name vc0 netns " + cli_));
    ASSERT_TRUE(Ok(s + "addr add 10.213.0.1/24 dev vs0"));
    ASSERT_TRUE(Ok(c + "addr add 10.213.0.2/24 dev vc0"));
    for (const auto& ns : {s, c}) ASSERT_TRUE(Ok(ns + "link set lo up"));
    ASSERT_TRUE(Ok(s + "link set vs0 up"));
    ASSERT_TRUE(Ok(c + "link set vc0 up"));
    script_ = "/tmp/vt-mdns-browse-" + id + ".py";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python is started on it.
    std::ofstream(script_) << kBrowser;
  }
  void TearDown() override {
    // The children are killed and waited for first, so nothing is still running in the namespaces
    // when they are deleted.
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
  // The browser is started first so that it is already listening when the announcement goes out.
  // Its 60 seconds must cover everything up to the goodbye, as it exits after that.
  browser_ = Child::Start({"ip", "netns", "exec", cli_, kPython, script_, "60", "10.213.0.2"});
  ASSERT_GT(browser_.pid, 0);
  // The script prints this line only after creating its ServiceBrowser, so the announcer cannot
  // start too early.
  ASSERT_THAT(browser_.LineWith("browsing", std::chrono::seconds(30)), HasSubstr("browsing"));

  announcer_ = Child::Start({"ip", "netns", "exec", srv_, MDNS_ANNOUNCE_BIN, "http://10.213.0.1:18091",
                             "7f3a9c21-aaaa-4bbb-8ccc-000000000001", "Lab PC.local"});
  ASSERT_GT(announcer_.pid, 0);
  std::string start = announcer_.LineWith("Device Heartbeat", std::chrono::seconds(30));
  // The space and the dot of "Lab PC.local" become dashes in the instance name; a plain dot would
  // split a DNS name into two labels. The text record checked below keeps the device name
  // unchanged.
  EXPECT_THAT(start, HasSubstr("实例 Lab-PC-local"));

  std::string added = browser_.LineWith("\"added\"", std::chrono::seconds(30));
  ASSERT_FALSE(added.empty()) << "the browser never saw the service";
  EXPECT_THAT(added, HasSubstr("\"name\": \"Lab-PC-local._marrowbay._tcp.local.\""));
  EXPECT_THAT(added, HasSubstr("\"addresses\": [\"10.213.0.1\"]"));
  EXPECT_THAT(added, HasSubstr("\"port\": 18091"));
  // The browser prints its JSON with sorted keys, so the whole text record can be compared as one
  // string.
  EXPECT_THAT(added, HasSubstr("\"txt\": {\"device\": \"Lab PC.local\", \"scheme\": \"http\", "
                               "\"workspace\": \"7f3a9c21-aaaa-4bbb-8ccc-000000000001\"}"));
  EXPECT_THAT(added, ::testing::Not(HasSubstr("token")));

  // Closing the pipe ends the announcer's getline loop; it then calls its stop function and prints
  // "stopped" before it exits with 0.
  announcer_.CloseInput();
  EXPECT_THAT(announcer_.LineWith("stopped", std::chrono::seconds(30)), HasSubstr("stopped"));
  EXPECT_EQ(announcer_.Reap(false), 0);
  std::string removed = browser_.LineWith("\"removed\"", std::chrono::seconds(30));
  EXPECT_THAT(removed, HasSubstr("Lab-PC-local._marrowbay._tcp.local."));
}

}  // namespace
