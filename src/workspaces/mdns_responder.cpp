/*
 * Encodes and decodes DNS packets, builds the records that describe one service, and runs the
 * socket loop that probes for a free name, announces, answers and says goodbye. A datagram goes
 * through wire::Decode to wire::Answer, which picks from the list wire::ServiceRecords builds, and
 * the result leaves through wire::Encode. BuildService belongs first, since it fills in the host
 * and bounds the port; then comes Probe, whose result goes to Add, and then Run. Probe and Run
 * read the same socket, so a datagram one takes is gone for the other.
 */
#include "workspaces/mdns_responder.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "base/text.h"
#include "platform/paths.h"

namespace workspaces::mdns {

namespace {

// Trailing dots are dropped as well as case, because FullName ends in a dot while Reader::Name
// returns names without one: "Lab.local." equals "lab.local".
bool NameIs(const std::string& a, const std::string& b) {
  auto strip = [](std::string s) {
    while (!s.empty() && s.back() == '.') s.pop_back();
    return base::AsciiLower(std::move(s));
  };
  return strip(a) == strip(b);
}

}  // namespace

namespace wire {
namespace {

void Put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v >> 16);
  Put16(out, v & 0xffff);
}

// A dotted name as labels (no compression). The instance label is the one
// part that may hold any byte but a dot.
void PutName(std::string& out, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    // A longer label is cut to 63 bytes, because a length byte with both top bits set reads as a
    // compression pointer. Empty labels are skipped, so "lab.local." gives 3 lab 5 local 0, the
    // same bytes as without the final dot.
    std::size_t len = std::min<std::size_t>(dot - start, 63);
    if (len > 0) {
      out.push_back(static_cast<char>(len));
      out.append(name, start, len);
    }
    start = dot + 1;
  }
  out.push_back('\0');
}

// A cursor over a packet it only refers to, so the packet must outlive it. Once ok turns false
// nothing sets it back, and reads past the end give 0, so a caller may read several fields and
// test ok once.
struct Reader {
  const std::string& p;
  std::size_t pos = 0;
  bool ok = true;

  unsigned U8() {
    if (pos + 1 > p.size()) return ok = false, 0;
    return static_cast<unsigned char>(p[pos++]);
  }
  unsigned U16() {
    unsigned hi = U8();
    return (hi << 8) | U8();
  }
  std::uint32_t U32() {
    std::uint32_t hi = U16();
    return (hi << 16) | U16();
  }
  // A name, following compression pointers (bounded, so a loop cannot hang).
  std::string Name() {
    std::string name;
    // at walks the name, while pos moves once: past the zero byte, or past the first pointer. What
    // a pointer leads to lies elsewhere in the packet and must not move pos.
    std::size_t at = pos;
    bool jumped = false;
    // Labels and pointers both use up a hop, so a name with more than 63 of them before its zero
    // byte fails.
    for (int hops = 0; hops < 64; ++hops) {
      if (at >= p.size()) return ok = false, name;
      unsigned len = static_cast<unsigned char>(p[at]);
      if (len == 0) {
        if (!jumped) pos = at + 1;
        return name;
      }
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= p.size()) return ok = false, name;
        // The low 14 bits are an offset from the start of the packet: C0 0C continues at byte 12.
        std::size_t target = ((len & 0x3f) << 8) | static_cast<unsigned char>(p[at + 1]);
        if (!jumped) pos = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if (len > 63 || at + 1 + len > p.size()) return ok = false, name;
      if (!name.empty()) name += '.';
      name.append(p, at + 1, len);
      at += 1 + len;
      if (name.size() > 1024) return ok = false, name;
    }
    return ok = false, name;
  }
};

// Record data compared as DNS compares it: names without regard to case.
bool SameData(int type, const std::string& a, const std::string& b) {
  return (type == kPTR || type == kSRV) ? base::AsciiLower(a) == base::AsciiLower(b) : a == b;
}

std::string EncodedName(const std::string& name) {
  std::string out;
  PutName(out, name);
  return out;
}

}  // namespace

std::string Encode(const Message& m) {
  std::string out;
  Put16(out, m.id);
  Put16(out, m.response ? 0x8400 : 0);  // response + authoritative
  Put16(out, static_cast<unsigned>(m.questions.size()));
  Put16(out, static_cast<unsigned>(m.answers.size()));
  Put16(out, 0);
  Put16(out, 0);
  for (const auto& q : m.questions) {
    PutName(out, q.name);
    Put16(out, static_cast<unsigned>(q.type));
    Put16(out, (q.unicast ? 0x8000 : 0) | 1);
  }
  for (const auto& r : m.answers) {
    PutName(out, r.name);
    Put16(out, static_cast<unsigned>(r.type));
    Put16(out, (r.flush ? 0x8000 : 0) | 1);
    Put32(out, r.ttl);
    Put16(out, static_cast<unsigned>(r.rdata.size()));
    out += r.rdata;
  }
  return out;
}

base::Result<Message> Decode(const std::string& packet) {
  Reader r{packet};
  Message m;
  m.id = static_cast<std::uint16_t>(r.U16());
  unsigned flags = r.U16();
  m.response = (flags & 0x8000) != 0;
  unsigned qd = r.U16(), an = r.U16(), ns = r.U16(), ar = r.U16();
  if (!r.ok) return base::Error::New("mDNS packet too short");
  for (unsigned i = 0; i < qd && r.ok; ++i) {
    Question q;
    q.name = r.Name();
    q.type = static_cast<int>(r.U16());
    unsigned cls = r.U16();
    q.unicast = (cls & 0x8000) != 0;
    if (r.ok) m.questions.push_back(std::move(q));
  }
  // The three sections share one layout and land in one list. Where a count claims more than the
  // packet holds, the first failed read ends the loop.
  for (unsigned i = 0; i < an + ns + ar && r.ok; ++i) {
    Record rec;
    rec.name = r.Name();
    rec.type = static_cast<int>(r.U16());
    rec.flush = (r.U16() & 0x8000) != 0;
    rec.ttl = r.U32();
    unsigned len = r.U16();
    if (!r.ok || r.pos + len > packet.size()) {
      r.ok = false;
      break;
    }
    rec.rdata = packet.substr(r.pos, len);
    // Names inside PTR and SRV data may be compressed against the packet:
    // keep them written out, so that records compare by their bytes.
    if (rec.type == kPTR || (rec.type == kSRV && len > 6)) {
      // Pointers count from the start of the packet, so the name is read from the packet and not
      // from the rdata copy. In SRV data it follows six bytes of priority, weight and port.
      Reader inner{packet, r.pos + (rec.type == kSRV ? 6 : 0)};
      std::string target = inner.Name();
      // A target that does not decode leaves the raw bytes in place, and the packet is still
      // accepted.
      if (inner.ok) rec.rdata = rec.rdata.substr(0, rec.type == kSRV ? 6 : 0) + EncodedName(target);
    }
    r.pos += len;
    m.answers.push_back(std::move(rec));
    // Stops growing after the last answer, so authority and additional records are kept but do not
    // count as known answers.
    if (i < an) m.answer_section = m.answers.size();
  }
  if (!r.ok) return base::Error::New("malformed mDNS packet");
  return m;
}

// The order is PTR, SRV, TXT, A, and Answer refers to the records by index. An address that is not
// dotted IPv4, such as the empty one Probe passes, leaves out the A record.
std::vector<Record> ServiceRecords(const ServiceDef& s, const std::string& address, std::uint32_t ttl) {
  std::string type = s.type + "." + s.domain;
  std::string full = FullName(s);
  std::string host = s.host + "." + s.domain;
  std::vector<Record> out;
  // No flush bit on the PTR: other hosts may offer instances of the same type, and flushing would
  // push theirs out of caches.
  out.push_back({type, kPTR, false, ttl, EncodedName(full)});
  std::string srv;
  Put16(srv, 0);
  Put16(srv, 0);
  Put16(srv, static_cast<unsigned>(s.port));
  PutName(srv, host);
  out.push_back({full, kSRV, true, ttl, srv});
  std::string txt;
  for (const auto& [k, v] : s.txt) {
    // Each item follows a one-byte length, hence the cut at 255: device and dev give the byte 10
    // and then "device=dev".
    std::string item = v.empty() && k.empty() ? std::string() : k + "=" + v;
    if (item.size() > 255) item.resize(255);
    txt.push_back(static_cast<char>(item.size()));
    txt += item;
  }
  if (txt.empty()) txt.push_back('\0');
  out.push_back({full, kTXT, true, ttl, txt});
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 && c < 256 &&
      d < 256) {
    std::string rd{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
    out.push_back({host, kA, true, ttl, rd});
  }
  return out;
}

Message Answer(const Message& query, const ServiceDef& s, const std::string& address) {
  auto all = ServiceRecords(s, address, 120);
  std::string type = s.type + "." + s.domain;
  std::string full = FullName(s);
  std::string host = s.host + "." + s.domain;
  // Indices into all, so a record matched by two questions goes out once and the order of
  // ServiceRecords is kept.
  std::set<std::size_t> answer, additional;
  std::vector<Record> enumeration;
  auto want = [](int asked, int type) { return asked == type || asked == kANY; };
  for (const auto& q : query.questions) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (NameIs(q.name, all[i].name) && want(q.type, all[i].type)) answer.insert(i);
    }
    // The DNS-SD question for the service types on the link. Its answer stays out of the index
    // sets, so known answers do not suppress it and it brings no additional records.
    if (NameIs(q.name, "_services._dns-sd._udp." + s.domain) && want(q.type, kPTR)) {
      enumeration.push_back({"_services._dns-sd._udp." + s.domain, kPTR, false, 4500, EncodedName(type)});
    }
  }
  // Known answers: what the asker holds with at least half its life left
  // is sent neither as an answer nor as an additional record.
  std::set<std::size_t> held;
  std::size_t known = std::min(query.answer_section, query.answers.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t k = 0; k < known; ++k) {
      const Record& r = query.answers[k];
      // With a lifetime of 120, a held copy with 60 seconds left is enough, and one with 59 is
      // sent again.
      if (r.type == all[i].type && NameIs(r.name, all[i].name) && SameData(r.type, r.rdata, all[i].rdata) &&
          r.ttl >= all[i].ttl / 2) {
        held.insert(i);
      }
    }
  }
  // Done before the additional records are picked, so matches that are all held bring none along.
  // Serve does not send a message that ends up empty.
  for (std::size_t i : held) answer.erase(i);
  // The records a browser needs next come along as additional records.
  for (std::size_t i : answer) {
    if (all[i].type == kPTR || all[i].type == kSRV || all[i].type == kTXT) {
      for (std::size_t j = 0; j < all.size(); ++j) {
        // A PTR question gives answer {0} and additional {1, 2, 3}: PTR, then SRV, TXT and A. An
        // ANY question for the instance, from an asker holding the SRV, gives TXT and then A.
        if (all[j].type != kPTR && !answer.count(j) && !held.count(j)) additional.insert(j);
      }
    }
  }
  Message m;
  m.response = true;
  m.answers = enumeration;
  for (std::size_t i : answer) m.answers.push_back(all[i]);
  for (std::size_t i : additional) m.answers.push_back(all[i]);
  return m;
}

}  // namespace wire

std::string FullName(const ServiceDef& s) { return s.instance + "." + s.type + "." + s.domain + "."; }

namespace {

// A host label: letters, digits and "-" of the machine's host name (up to
// its first dot), at most 63 bytes.
std::string HostLabel() {
  std::string raw = platform::HostName().value_or("");
  std::string out;
  for (char c : raw.substr(0, raw.find('.'))) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? c : '-');
  }
  if (out.size() > 63) out.resize(63);
  return out.empty() ? "marrowbay-host" : out;
}

class SocketResponder : public Responder {
 public:
  SocketResponder(std::unique_ptr<platform::MulticastSocket> sock, std::vector<Link> links)
      : sock_(std::move(sock)), links_(std::move(links)), port_(sock_->LocalPort()) {}

  int Port() const override { return port_; }

  base::Result<ServiceDef> Probe(const platform::CancelToken& ctx, ServiceDef s) override {
    std::string base = s.instance;
    for (int attempt = 1; attempt <= 16; ++attempt) {
      // Cutting to 60 bytes leaves room for the longest suffix, "-16", within the 63 bytes of a
      // label.
      if (attempt > 1) s.instance = base.substr(0, 60) + "-" + std::to_string(attempt);
      bool taken = false;
      for (int round = 0; round < 3 && !taken; ++round) {
        wire::Message q;
        q.questions.push_back({FullName(s), wire::kANY, true});
        for (auto& r : wire::ServiceRecords(s, "", 120)) {
          if (r.type == wire::kSRV) q.answers.push_back(r);  // the authority section of a probe
        }
        std::string bytes = wire::Encode(q);
        for (const auto& l : links_) sock_->SendGroup(l, bytes);
        // A free name takes three quiet windows, about 750 ms; a taken one ends the rounds at
        // once.
        taken = WatchForOwner(ctx, FullName(s), std::chrono::milliseconds(250));
        // WatchForOwner also returns false when cancelled, so without this test an unfinished
        // probe would report the name as free.
        if (ctx.Cancelled()) return base::Error::New("cancelled");
      }
      if (!taken) return s;
    }
    return base::Error::New("no free instance name for " + base);
  }

  base::Error Add(const ServiceDef& s) override {
    // Serve answers from services_.front() alone, so a second service would be announced but get
    // no answers.
    if (!services_.empty()) return base::Error::New("this responder serves one service");
    services_.push_back(s);
    return {};
  }

  base::Error Run(const platform::CancelToken& ctx) override {
    using Clock = std::chrono::steady_clock;
    auto next_announce = Clock::now();
    int announcements = 0;
    base::Error failure;
    while (!ctx.Cancelled()) {
      if (announcements < 2 && Clock::now() >= next_announce) {
        Announce(120);
        ++announcements;
        next_announce = Clock::now() + std::chrono::seconds(1);
      }
      auto ready = sock_->Wait(std::chrono::milliseconds(200));
      if (!ready.ok()) {
        failure = ready.error();
        break;
      }
      if (*ready) Serve();
    }
    // TTL 0 tells listeners to drop the records. It is sent after a socket failure too, before
    // that error is returned.
    Announce(0);  // goodbye
    return failure;
  }

 private:
  // Whether another host answers for the name within the window.
  bool WatchForOwner(const platform::CancelToken& ctx, const std::string& full, std::chrono::milliseconds window) {
    auto until = std::chrono::steady_clock::now() + window;
    while (!ctx.Cancelled()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto ready = sock_->Wait(left);
      if (!ready.ok() || !*ready) continue;
      platform::Datagram d;
      while (sock_->Receive(d)) {
        auto m = wire::Decode(d.data);
        // Queries are ignored, so our own probe, should the group loop it back, is not taken for
        // an owner.
        if (!m.ok() || !m->response) continue;
        for (const auto& r : m->answers) {
          if (NameIs(r.name, full)) return true;
        }
      }
    }
    return false;
  }

  void Serve() {
    platform::Datagram d;
    while (sock_->Receive(d)) {
      auto q = wire::Decode(d.data);
      if (!q.ok() || q->response || q->questions.empty() || services_.empty()) continue;
      const Link* link = LinkOf(d.ifindex);
      if (!link) continue;
      wire::Message ans = wire::Answer(*q, services_.front(), link->address);
      if (ans.answers.empty()) continue;
      // mDNS peers send from the shared port and are answered through the group; the unicast bit
      // of a question plays no part in this choice.
      if (d.from_port != port_) {
        // A plain DNS client: a unicast reply carrying its id and questions.
        ans.id = q->id;
        ans.questions = q->questions;
        for (auto& r : ans.answers) {
          // Such a client does not hear the goodbye, so it gets short lifetimes; the flush bit is
          // cleared because plain DNS has none in the class field.
          r.ttl = std::min<std::uint32_t>(r.ttl, 10);
          r.flush = false;
        }
        sock_->SendTo(d, wire::Encode(ans));
        continue;
      }
      sock_->SendGroup(*link, wire::Encode(ans));
    }
  }

  // The link a datagram came in on; a socket that cannot tell (index 0)
  // is answered only where there is one link.
  const Link* LinkOf(unsigned ifindex) const {
    if (ifindex == 0) return links_.size() == 1 ? &links_.front() : nullptr;
    for (const auto& l : links_) {
      if (l.index == ifindex) return &l;
    }
    return nullptr;
  }

  // Built anew for each link, because the A record carries that link's address.
  void Announce(std::uint32_t ttl) {
    for (const auto& s : services_) {
      for (const auto& l : links_) {
        wire::Message m;
        m.response = true;
        m.answers = wire::ServiceRecords(s, l.address, ttl);
        sock_->SendGroup(l, wire::Encode(m));
      }
    }
  }

  std::unique_ptr<platform::MulticastSocket> sock_;
  std::vector<Link> links_;
  // Declared after sock_, because members are initialised in this order and port_ asks the socket
  // already moved in. It holds the real port when 0 was requested.
  int port_;
  // No lock guards this, so Add has to finish before Run starts on another thread.
  std::vector<ServiceDef> services_;
};

}  // namespace

base::Result<ServiceDef> BuildService(ServiceDef def) {
  if (def.instance.empty() || def.instance.size() > 63 || def.instance.find('.') != std::string::npos) {
    return base::Error::New("invalid service instance name " + def.instance);
  }
  if (def.type.empty() || def.type[0] != '_') return base::Error::New("invalid service type " + def.type);
  if (def.domain != "local") return base::Error::New("only the local domain is served");
  // Put16 keeps 16 bits, so a larger port would be announced as a different one.
  if (def.port < 1 || def.port > 65535) return base::Error::New("invalid port " + std::to_string(def.port));
  if (def.host.empty()) def.host = HostLabel();
  return def;
}

base::Result<std::unique_ptr<Responder>> NewResponderOn(std::vector<Link> links, int port) {
  auto sock = platform::OpenMulticastSocket(links, kGroup, port);
  if (!sock.ok()) return sock.error();
  return std::unique_ptr<Responder>(std::make_unique<SocketResponder>(std::move(*sock), std::move(links)));
}

base::Result<std::unique_ptr<Responder>> NewResponder() { return NewResponderOn(platform::MulticastLinks(), kPort); }

}  // namespace workspaces::mdns
