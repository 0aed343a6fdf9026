// The responder's socket side on POSIX systems.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "workspaces/mdns_responder.h"

namespace workspaces::mdns {
namespace {

constexpr const char* kGroup = "224.0.0.251";
// Also tells the two kinds of client apart in Serve: a query sent from another port comes from a
// plain DNS client.
constexpr int kPort = 5353;

// Call it right after the failing call, as a later one may overwrite errno.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A host label: letters, digits and "-" of the machine's host name (up to
// its first dot), at most 63 bytes.
std::string HostLabel() {
  char buf[256] = {};
  // One byte of the zeroed buffer is held back, so the name ends in a zero even when it is cut.
  // With "build_2.lan" the loop below sees "build_2" and yields "build-2".
  std::string raw = ::gethostname(buf, sizeof buf - 1) == 0 ? buf : "";
  std::string out;
  for (char c : raw.substr(0, raw.find('.'))) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? c : '-');
  }
  if (out.size() > 63) out.resize(63);
  return out.empty() ? "marrowbay-host" : out;
}

// Owns the socket and closes it on destruction. The usual order is Probe, Add, Run: Probe returns
// the definition under a free name but does not register it, so the caller passes that result to
// Add. There is no locking, and Probe and Run read from the same socket, so they must not run at
// the same time.
class PosixResponder : public Responder {
 public:
  PosixResponder(int fd, std::vector<Link> links) : fd_(fd), links_(std::move(links)) {}
  ~PosixResponder() override { ::close(fd_); }

  base::Result<ServiceDef> Probe(const platform::CancelToken& ctx, ServiceDef s) override {
    std::string base = s.instance;
    // Tries up to 16 names with three queries each, every one followed by a wait of up to 250 ms;
    // a free name thus takes about 750 ms.
    for (int attempt = 1; attempt <= 16; ++attempt) {
      // Cut to 60 bytes to leave room for the suffix: the longest, "-16", gives 60 + 3 = 63, the
      // limit for a DNS label.
      if (attempt > 1) s.instance = base.substr(0, 60) + "-" + std::to_string(attempt);
      bool taken = false;
      for (int round = 0; round < 3 && !taken; ++round) {
        wire::Message q;
        q.questions.push_back({FullName(s), wire::kANY, true});
        for (auto& r : wire::ServiceRecords(s, "", 120)) {
          if (r.type == wire::kSRV) q.answers.push_back(r);  // the authority section of a probe
        }
        SendAll(q, false);
        taken = WatchForOwner(ctx, FullName(s), std::chrono::milliseconds(250));
        // WatchForOwner returns false on cancellation as well; without this check a cancelled
        // probe would pass for a free name.
        if (ctx.Cancelled()) return base::Error::New("cancelled");
      }
      if (!taken) return s;
    }
    return base::Error::New("no free instance name for " + base);
  }

  base::Error Add(const ServiceDef& s) override {
    // Serve answers from the first service only, so a second one is refused here.
    if (!services_.empty()) return base::Error::New("this responder serves one service");
    services_.push_back(s);
    return {};
  }

  base::Error Run(const platform::CancelToken& ctx) override {
    using Clock = std::chrono::steady_clock;
    // Due at once: the first announcement leaves before the first wait, the second about a second
    // later.
    auto next_announce = Clock::now();
    int announcements = 0;
    base::Error failure;
    while (!ctx.Cancelled()) {
      if (announcements < 2 && Clock::now() >= next_announce) {
        Announce(120);
        ++announcements;
        next_announce = Clock::now() + std::chrono::seconds(1);
      }
      pollfd p{fd_, POLLIN, 0};
      // The 200 ms limit lets the loop notice cancellation and the second announcement when no
      // packets arrive.
      int n = ::poll(&p, 1, 200);
      if (n < 0) {
        // A signal interrupted the wait; that is no failure, and the loop condition looks at
        // cancellation again.
        if (errno == EINTR) continue;
        failure = base::Error::New(Errno("poll"));
        break;
      }
      if (n == 0) continue;
      if (p.revents & (POLLERR | POLLNVAL)) {
        failure = base::Error::New("mDNS socket failed");
        break;
      }
      Serve();
    }
    // Sent however the loop ended, errors included. A lifetime of 0 tells listeners to drop the
    // cached records.
    Announce(0);  // goodbye
    return failure;
  }

  int fd() const { return fd_; }

 private:
  struct Packet {
    std::string data;
    sockaddr_in from{};
    unsigned ifindex = 0;
  };

  // Takes one datagram without blocking. It returns false once the queue is empty, so callers can
  // drain everything with a loop after a single poll.
  bool Receive(Packet& pk) {
    char buf[9000];
    char ctrl[256];
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_name = &pk.from;
    mh.msg_namelen = sizeof pk.from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctrl;
    mh.msg_controllen = sizeof ctrl;
    ssize_t n = ::recvmsg(fd_, &mh, MSG_DONTWAIT);
    if (n <= 0) return false;
    pk.data.assign(buf, static_cast<std::size_t>(n));
    // Finds the interface the packet came in on, from the control data that IP_PKTINFO switches on
    // in NewResponder. Without it ifindex stays 0, which matches no link, because MulticastLinks
    // leaves out index 0.
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        // Copied out because CMSG_DATA need not be aligned for the struct.
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        pk.ifindex = static_cast<unsigned>(info.ipi_ifindex);
      }
    }
    return true;
  }

  // Whether another host answers for the name within the window.
  bool WatchForOwner(const platform::CancelToken& ctx, const std::string& full, std::chrono::milliseconds window) {
    // A fixed deadline: the time left is worked out anew on each pass, so unrelated traffic cannot
    // stretch the window.
    auto until = std::chrono::steady_clock::now() + window;
    while (!ctx.Cancelled()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      Packet pk;
      while (Receive(pk)) {
        auto m = wire::Decode(pk.data);
        // Skips queries, among them this host's own probes, which multicast loopback delivers back
        // to the socket.
        if (!m.ok() || !m->response) continue;
        for (const auto& r : m->answers) {
          // DNS names ignore case and a final dot, so both are evened out: "Shop.local." equals
          // "shop.local".
          std::string a = r.name, b = full;
          while (!b.empty() && b.back() == '.') b.pop_back();
          while (!a.empty() && a.back() == '.') a.pop_back();
          if (a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0) return true;
        }
      }
    }
    return false;
  }

  void Serve() {
    Packet pk;
    while (Receive(pk)) {
      auto q = wire::Decode(pk.data);
      // Responses from other hosts are not answered, and the check for an empty list is what makes
      // front() valid below.
      if (!q.ok() || q->response || q->questions.empty() || services_.empty()) continue;
      // The answer carries the address of the link the query arrived on, so a packet from an
      // interface outside links_ is dropped.
      const Link* link = LinkOf(pk.ifindex);
      if (!link) continue;
      wire::Message ans = wire::Answer(*q, services_.front(), link->address);
      if (ans.answers.empty()) continue;
      bool legacy = ntohs(pk.from.sin_port) != kPort;
      if (legacy) {
        // A plain DNS client: a unicast reply carrying its id and questions.
        ans.id = q->id;
        ans.questions = q->questions;
        for (auto& r : ans.answers) {
          // A plain client does not follow later announcements, so it may keep a record for 10
          // seconds at most: 120 becomes 10. The flush mark belongs to multicast DNS and is
          // cleared.
          r.ttl = std::min<std::uint32_t>(r.ttl, 10);
          r.flush = false;
        }
        std::string bytes = wire::Encode(ans);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&pk.from), sizeof pk.from);
        continue;
      }
      // Multicast on this link alone, because the address inside is valid for this link.
      SendOn(*link, wire::Encode(ans));
    }
  }

  const Link* LinkOf(unsigned ifindex) const {
    for (const auto& l : links_) {
      if (l.index == ifindex) return &l;
    }
    return nullptr;
  }

  void Announce(std::uint32_t ttl) {
    for (const auto& s : services_) {
      for (const auto& l : links_) {
        // Built anew for each link, since the records contain that link's own address.
        wire::Message m;
        m.response = true;
        m.answers = wire::ServiceRecords(s, l.address, ttl);
        SendOn(l, wire::Encode(m));
      }
    }
  }

  void SendAll(const wire::Message& m, bool) {
    // Encoded once, as the message is the same on every link.
    std::string bytes = wire::Encode(m);
    for (const auto& l : links_) SendOn(l, bytes);
  }

  void SendOn(const Link& l, const std::string& bytes) {
    // Selects the outgoing interface before the send; otherwise the system would pick one itself.
    // The setting stays on the socket, so it has to be made again for each link.
    ip_mreqn mr{};
    mr.imr_ifindex = static_cast<int>(l.index);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &mr, sizeof mr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    ::inet_pton(AF_INET, kGroup, &to.sin_addr);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  int fd_;
  std::vector<Link> links_;
  std::vector<ServiceDef> services_;
};

}  // namespace

// Lists the IPv4 interfaces that are up, can multicast and are not loopback. The result is empty
// when the system cannot list them.
std::vector<Link> MulticastLinks() {
  std::vector<Link> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // ifa_addr may be null for an interface without an address, so that is tested first.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
    unsigned index = ::if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    // getifaddrs gives an entry per address: an interface with two IPv4 addresses appears twice,
    // and the first one listed is kept.
    bool seen = false;
    for (const auto& l : out) seen = seen || l.index == index;
    if (!seen) out.push_back({i->ifa_name, index, text});
  }
  ::freeifaddrs(list);
  return out;
}

base::Result<ServiceDef> BuildService(ServiceDef def) {
  // The instance name is a single DNS label: 1 to 63 bytes, and a dot would split it in two.
  if (def.instance.empty() || def.instance.size() > 63 || def.instance.find('.') != std::string::npos) {
    return base::Error::New("invalid service instance name " + def.instance);
  }
  if (def.type.empty() || def.type[0] != '_') return base::Error::New("invalid service type " + def.type);
  if (def.domain != "local") return base::Error::New("only the local domain is served");
  if (def.port < 1 || def.port > 65535) return base::Error::New("invalid port " + std::to_string(def.port));
  if (def.host.empty()) def.host = HostLabel();
  return def;
}

base::Result<std::unique_ptr<Responder>> NewResponder() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::New(Errno("socket"));
  // The reuse options must be set before bind, so that the port can be shared with another mDNS
  // service on this machine.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#ifdef SO_REUSEPORT
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
#endif
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  // Multicast leaves with a TTL of 1 unless set. Loopback lets other programs on this same host
  // hear the responder.
  unsigned char ttl = 255, loop = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // The message is built before close, which may change errno.
    std::string e = Errno("bind UDP 5353");
    ::close(fd);
    return base::Error::New(e);
  }
  // The interfaces are read once, here: one that appears later is neither joined nor answered.
  auto links = MulticastLinks();
  for (const auto& l : links) {
    ip_mreqn mr{};
    ::inet_pton(AF_INET, kGroup, &mr.imr_multiaddr);
    // Membership is per interface, so the group is joined on each link separately.
    mr.imr_ifindex = static_cast<int>(l.index);
    ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr);
  }
  // From here the responder owns the descriptor, and its destructor closes it.
  return std::unique_ptr<Responder>(std::make_unique<PosixResponder>(fd, std::move(links)));
}

}  // namespace workspaces::mdns
