// One poll of an empty task queue through the gateway client, beside a bare
// libcurl GET of the same address on one reused handle. Prints time per
// poll, heap allocations per poll (C++ and libcurl's) and connections opened.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "front/config.h"
#include "gateway/client.h"
#include "gateway/tasks.h"
#include "platform/tcp.h"

namespace {

// Heap requests from every thread go into this one counter, the server's threads included. The
// global operator new and the hooks given to libcurl both add to it, and each measurement takes
// the difference of two readings. Atomic because those threads allocate at the same time.
std::atomic<long> g_allocs{0};

void* CountedMalloc(size_t n) {
  ++g_allocs;
  return std::malloc(n);
}
void* CountedCalloc(size_t a, size_t b) {
  ++g_allocs;
  return std::calloc(a, b);
}
// Each call counts as one allocation, even when the block grows in place; frees are not counted.
void* CountedRealloc(void* p, size_t n) {
  ++g_allocs;
  return std::realloc(p, n);
}
char* CountedStrdup(const char* s) {
  ++g_allocs;
  return ::strdup(s);
}

// A gateway stand-in that answers every request on a kept-alive connection
// with an empty queue.
class EmptyQueueServer {
 public:
  // The accept thread starts last, once the listener and port are set, since AcceptLoop uses the
  // listener at once.
  EmptyQueueServer() {
    auto l = platform::TcpListener::ListenLoopback();
    if (!l.ok()) {
      std::fprintf(stderr, "bench server: %s\n", l.error().message().c_str());
      std::exit(1);
    }
    listener_ = std::move(*l);
    port_ = listener_.port();
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  // Shutdown makes Accept fail, which ends AcceptLoop; after that join nothing else touches
  // conns_, so it needs no lock. Each connection thread ends only when its peer closes or a read
  // fails, so clients must be gone first: in main the client is declared after the server and is
  // destroyed before it.
  ~EmptyQueueServer() {
    listener_.Shutdown();
    accept_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }

 private:
  void AcceptLoop() {
    while (true) {
      auto c = listener_.Accept();
      if (!c.ok()) return;
      // The thread's lambda owns the stream through the shared_ptr, which also lets a non-mutable
      // lambda pass Serve a non-const reference.
      conns_.emplace_back([s = std::make_shared<platform::TcpStream>(std::move(*c))] { Serve(*s); });
    }
  }
  static void Serve(platform::TcpStream& c) {
    static const std::string body = R"({"commands":[]})";
    // The length is taken from the body, here 15 bytes, so the client knows where the answer ends
    // without the connection closing.
    static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string buf;
    char chunk[4096];
    while (true) {
      auto n = c.Read(chunk, sizeof chunk);
      if (!n.ok() || *n == 0) break;
      buf.append(chunk, *n);
      size_t end;
      // A blank line ends a request, which holds only for requests without a body, such as these
      // GETs. One read may bring several requests or part of one; an unfinished tail stays in buf
      // for the next read.
      while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
        buf.erase(0, end + 4);
        if (!c.Write(answer).ok()) break;
      }
    }
    c.Close();
  }
  platform::TcpListener listener_;
  int port_ = 0;
  std::thread accept_;
  std::vector<std::thread> conns_;
};

// Returning the full size tells libcurl the data was taken; any other count would abort the
// transfer.
size_t Discard(char*, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->clear();
  return size * n;
}

// The first two figures are divided by the rounds, while connects is a plain total.
struct Figures {
  double us_per_poll;
  double allocs_per_poll;
  long connects;
};

}  // namespace

void* operator new(size_t n) {
  ++g_allocs;
  // malloc(0) may return null, which would look like exhaustion here, so a zero size asks for one
  // byte.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  // Must run before any other libcurl use, so that every block libcurl takes is counted and is
  // released by the matching free.
  curl_global_init_mem(CURL_GLOBAL_DEFAULT, CountedMalloc, std::free, CountedRealloc, CountedStrdup, CountedCalloc);
  EmptyQueueServer server;
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  front::Config cfg;
  cfg.api = base;
  cfg.ws = "ws-bench";
  cfg.token = "tok";
  cfg.device = "cli-bench";
  std::ostringstream sink;
  gateway::ClientOptions opts;
  opts.out = &sink;
  gateway::Client client(cfg, opts);
  platform::CancelToken ctx;

  auto run_client = [&] {
    (void)gateway::PendingCommands(client, ctx);  // warm up: the connection
    // Read after the warm-up poll, so connection setup stays out of the averages: 24000 more
    // allocations over 2000 rounds would print as 12.0.
    long a0 = g_allocs;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      auto r = gateway::PendingCommands(client, ctx);
      if (r.error) {
        std::fprintf(stderr, "poll failed: %s\n", r.error.message().c_str());
        std::exit(1);
      }
    }
    auto t1 = std::chrono::steady_clock::now();
    return Figures{std::chrono::duration<double, std::micro>(t1 - t0).count() / rounds,
                   double(g_allocs - a0) / rounds, client.transport().ConnectsSoFar()};
  };

  auto run_curl = [&] {
    CURL* h = curl_easy_init();
    std::string url = base + "/api/workspaces/ws-bench/commands?status=pending";
    std::string body;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "X-Device-Id: cli-bench");
    headers = curl_slist_append(headers, "Authorization: Bearer tok");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // The handle keeps only a pointer to the list, so it is freed after the last transfer.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    long connects = 0;
    auto perform = [&] {
      curl_easy_perform(h);
      long n = 0;
      // libcurl reports new connections for the latest transfer only, hence the sum: 1 for the
      // warm-up and 0 for each reuse gives 1 in total.
      curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &n);
      connects += n;
    };
    perform();
    long a0 = g_allocs;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) perform();
    auto t1 = std::chrono::steady_clock::now();
    Figures f{std::chrono::duration<double, std::micro>(t1 - t0).count() / rounds, double(g_allocs - a0) / rounds,
              connects};
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return f;
  };

  Figures c = run_client();
  Figures r = run_curl();
  std::printf("one poll of an empty queue, %d rounds on loopback\n", rounds);
  std::printf("%-34s %12s %14s %12s\n", "", "us/poll", "allocs/poll", "connections");
  std::printf("%-34s %12.1f %14.1f %12ld\n", "gateway client (PendingCommands)", c.us_per_poll, c.allocs_per_poll,
              c.connects);
  std::printf("%-34s %12.1f %14.1f %12ld\n", "reference: bare libcurl GET", r.us_per_poll, r.allocs_per_poll,
              r.connects);
  return 0;
}
