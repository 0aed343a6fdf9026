/*
 * Turns console control events into the cancellation of one bound token. The handler runs on a
 * thread the system makes, so it shares the token and the event count with CancelOnSignals under
 * one mutex. The first event after a bind cancels; the next is left to the default handler, until
 * a new bind resets the count.
 */
#include <windows.h>

#include <mutex>
#include <optional>
#include <string>

#include "platform/cancel.h"

namespace platform {
namespace {

std::mutex g_bind_mu;
std::optional<CancelToken> g_bound;
int g_seen = 0;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  std::optional<CancelToken> token;
  {
    std::lock_guard<std::mutex> lock(g_bind_mu);
    if (!g_bound || ++g_seen > 1) return FALSE;  // the default handler ends the process
    token = g_bound;
  }
  token->Cancel(event == CTRL_C_EVENT ? "interrupt" : "terminated");
  return TRUE;
}

}  // namespace

base::Error CancelOnSignals(const CancelToken& token) {
  // The result is kept for the process's life, a failure too: later calls do not try again.
  static const bool installed = SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
  if (!installed) return base::Error::New("SetConsoleCtrlHandler failed");
  std::lock_guard<std::mutex> lock(g_bind_mu);
  g_bound = token;
  g_seen = 0;
  return {};
}

base::Error SendStopToSelf(bool terminate) {
  if (!GenerateConsoleCtrlEvent(terminate ? CTRL_BREAK_EVENT : CTRL_C_EVENT, 0)) {
    return base::Error::New("GenerateConsoleCtrlEvent failed (error " + std::to_string(GetLastError()) + ")");
  }
  return {};
}

}  // namespace platform
