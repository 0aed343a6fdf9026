// The responder over a real socket, on loopback only: a plain DNS client
// asks it for the service and reads the unicast answer. The same test runs
// on every system's socket form.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "workspaces/mdns_responder.h"
#include "platform/multicast.h"

namespace workspaces::mdns {
namespace {

using namespace std::chrono_literals;

std::uint32_t Loopback() { return 0x7f000001; }

// Sends a query from its own socket and waits for the first reply.
base::Result<wire::Message> Ask(int port, const wire::Message& q) {
  auto client = platform::OpenMulticastSocket({}, kGroup, 0);
  if (!client.ok()) return client.error();
  platform::Datagram to;
  to.from_addr = Loopback();
  to.from_port = static_cast<std::uint16_t>(port);
  auto until = std::chrono::steady_clock::now() + 20s;
  auto resend = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    if (std::chrono::steady_clock::now() >= resend) {
      (*client)->SendTo(to, wire::Encode(q));  // again, should the first be lost
      resend = std::chrono::steady_clock::now() + 2s;
    }
    auto ready = (*client)->Wait(200ms);
    if (!ready.ok()) return ready.error();
    platform::Datagram d;
    while (*ready && (*client)->Receive(d)) {
      auto m = wire::Decode(d.data);
      if (m.ok() && m->response && m->id == q.id) return m;
    }
  }
  return base::Error::New("no answer from the responder");
}

std::vector<int> Types(const wire::Message& m) {
  std::vector<int> out;
  for (const auto& r : m.answers) out.push_back(r.type);
  return out;
}

TEST(MdnsSocket, AnswersAPlainQueryOnLoopback) {
  auto links = platform::LoopbackLinks();
  if (links.empty()) GTEST_SKIP() << "this system shows no loopback interface";
  links.resize(1);
  auto responder = NewResponderOn(links, 0);
  ASSERT_TRUE(responder.ok()) << responder.error().message();
  ASSERT_GT((*responder)->Port(), 0);
  auto service = BuildService({"lab-pc", "_marrowbay._tcp", "local", "labhost", 18091, {{"device", "dev"}}});
  ASSERT_TRUE(service.ok());
  ASSERT_FALSE((*responder)->Add(*service));
  platform::CancelToken stop;
  base::Error run_error = base::Error::New("not run");
  std::thread serving([&] { run_error = (*responder)->Run(stop); });

  wire::Message browse;
  browse.id = 0x1234;
  browse.questions.push_back({"_marrowbay._tcp.local", wire::kPTR, false});
  auto answer = Ask((*responder)->Port(), browse);

  // The asker already holds the SRV record with most of its life left: only
  // the TXT record comes back.
  wire::Message resolve;
  resolve.id = 0x4321;
  resolve.questions.push_back({"lab-pc._marrowbay._tcp.local", wire::kANY, false});
  for (const auto& r : wire::ServiceRecords(*service, links.front().address, 120)) {
    if (r.type == wire::kSRV) resolve.answers.push_back(r);
  }
  resolve.answer_section = resolve.answers.size();
  auto known = Ask((*responder)->Port(), resolve);

  stop.Cancel();
  serving.join();
  EXPECT_FALSE(run_error) << run_error.message();

  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_EQ(answer->questions.size(), 1u);  // a plain DNS reply repeats the question
  EXPECT_EQ(answer->questions[0].name, "_marrowbay._tcp.local");
  EXPECT_EQ(Types(*answer), (std::vector<int>{wire::kPTR, wire::kSRV, wire::kTXT, wire::kA}));
  const auto& a = answer->answers[3];
  EXPECT_EQ(a.rdata, std::string("\x7f\x00\x00\x01", 4)) << "the address of the link the query came in on";
  const auto& srv = answer->answers[1];
  ASSERT_GE(srv.rdata.size(), 6u);
  EXPECT_EQ((static_cast<unsigned char>(srv.rdata[4]) << 8) | static_cast<unsigned char>(srv.rdata[5]), 18091);
  for (const auto& r : answer->answers) {
    EXPECT_LE(r.ttl, 10u) << "a plain DNS client gets short lifetimes";
    EXPECT_FALSE(r.flush);
  }

  ASSERT_TRUE(known.ok()) << known.error().message();
  EXPECT_EQ(Types(*known), (std::vector<int>{wire::kTXT, wire::kA}));
}

TEST(MdnsSocket, ThePortIsSharedWithAnotherResponder) {
  // A system responder may already hold the port: binding beside it works.
  auto first = platform::OpenMulticastSocket({}, kGroup, 0);
  ASSERT_TRUE(first.ok()) << first.error().message();
  int port = (*first)->LocalPort();
  auto second = platform::OpenMulticastSocket({}, kGroup, port);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ((*second)->LocalPort(), port);
}

}  // namespace
}  // namespace workspaces::mdns
