/*
 * Turns SIGINT and SIGTERM into a cancelled token. The handler only writes the signal's number
 * into a pipe; a detached thread reads it and does what a handler may not, such as locking a
 * mutex. The first signal after a token is bound cancels it, and the next one gets the default
 * action.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/cancel.h"

namespace platform {
namespace {

int g_sig_pipe[2] = {-1, -1};
std::mutex g_bind_mu;
std::optional<CancelToken> g_bound;
int g_seen = 0;

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(g_sig_pipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

void Watch() {
  for (;;) {
    unsigned char b;
    ssize_t n = ::read(g_sig_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    int sig = b;
    std::optional<CancelToken> token;
    bool second;
    {
      std::lock_guard<std::mutex> lock(g_bind_mu);
      // Copied under the lock so that Cancel runs without holding it.
      token = g_bound;
      second = ++g_seen > 1;
    }
    // No token is bound yet when a signal lands between Setup and the first binding; it too gets
    // the default action.
    if (second || !token) {
      // Asked twice: stop the way the signal would have without us.
      ::signal(sig, SIG_DFL);
      ::raise(sig);
      continue;
    }
    token->Cancel(sig == SIGINT ? "interrupt" : "terminated");
  }
}

base::Error Setup() {
  if (::pipe2(g_sig_pipe, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "signal pipe");
  ::fcntl(g_sig_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
    return base::Error::FromErrno(errno, "sigaction");
  }
  std::thread(Watch).detach();
  return {};
}

}  // namespace

base::Error CancelOnSignals(const CancelToken& token) {
  // Setup runs once, and a failure is kept and returned to later callers too.
  static base::Error setup_err = Setup();
  if (setup_err) return setup_err;
  std::lock_guard<std::mutex> lock(g_bind_mu);
  g_bound = token;
  // A newly bound token gets a first signal of its own, whatever came before.
  g_seen = 0;
  return {};
}

base::Error SendStopToSelf(bool terminate) {
  if (::kill(::getpid(), terminate ? SIGTERM : SIGINT) != 0) return base::Error::FromErrno(errno, "kill");
  return {};
}

}  // namespace platform
