// A small multicast DNS / DNS-SD responder of our own (no system daemon):
// it probes one service instance name on the link, then answers queries for
// the service and announces it on every IPv4 interface that can multicast,
// and says goodbye when it stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/cancel.h"
#include "platform/multicast.h"

namespace workspaces::mdns {

struct ServiceDef {
  std::string instance;  // the instance label, e.g. "lab-pc"
  std::string type;      // "_marrowbay._tcp"
  std::string domain;    // "local"
  std::string host;      // host label; "" = this machine's host name
  int port = 0;
  std::map<std::string, std::string> txt;
};

// Checks the definition (labels of at most 63 bytes, a port, a known
// domain) and fills in the host label.
base::Result<ServiceDef> BuildService(ServiceDef def);

// The full instance name "instance.type.domain.".
std::string FullName(const ServiceDef& s);

inline constexpr const char* kGroup = "224.0.0.251";
inline constexpr int kPort = 5353;

// An IPv4 interface the responder serves.
using Link = platform::MulticastLink;

// One responder socket on UDP 5353 joined to 224.0.0.251 on every link.
class Responder {
 public:
  virtual ~Responder() = default;
  // Asks on the link whether the instance name is taken, three times a
  // quarter second apart; a taken name is replaced by "name-2", "name-3", ...
  // Returns the service as it will be announced.
  virtual base::Result<ServiceDef> Probe(const platform::CancelToken& ctx, ServiceDef s) = 0;
  virtual base::Error Add(const ServiceDef& s) = 0;
  // Announces the services, answers queries until the token is cancelled,
  // then sends the goodbye. An error only when the socket fails.
  virtual base::Error Run(const platform::CancelToken& ctx) = 0;
  // The UDP port it serves on.
  virtual int Port() const = 0;
};

// Opens the socket; an error when UDP 5353 cannot be opened.
base::Result<std::unique_ptr<Responder>> NewResponder();
// A responder on other links and another port, 0 for any free one (tests
// serve on loopback).
base::Result<std::unique_ptr<Responder>> NewResponderOn(std::vector<Link> links, int port);

// The wire form, exposed for tests.
namespace wire {
struct Record {
  std::string name;
  int type = 0;
  bool flush = false;
  std::uint32_t ttl = 0;
  std::string rdata;  // raw
};
struct Question {
  std::string name;
  int type = 0;
  bool unicast = false;
};
struct Message {
  std::uint16_t id = 0;
  bool response = false;
  std::vector<Question> questions;
  std::vector<Record> answers;  // answers, authority and additional
  // How many of `answers` stood in the answer section of a decoded packet:
  // in a query, the records the asker already knows.
  std::size_t answer_section = 0;
};
constexpr int kA = 1, kPTR = 12, kTXT = 16, kSRV = 33, kANY = 255;
std::string Encode(const Message& m);
base::Result<Message> Decode(const std::string& packet);
// The records that describe the service on a link with `address`.
std::vector<Record> ServiceRecords(const ServiceDef& s, const std::string& address, std::uint32_t ttl);
// The answer to a query: answers first, then the additional records. A
// record the query lists among its known answers with at least half its
// time to live left is not sent again.
Message Answer(const Message& query, const ServiceDef& s, const std::string& address);
}  // namespace wire

}  // namespace workspaces::mdns
