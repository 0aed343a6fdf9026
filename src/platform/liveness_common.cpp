/*
 * The verdict on a failed open rests on the error number alone; the system's text only fills the
 * detail of the default branch and never changes it.
 */
#include "platform/liveness.h"

namespace platform {

Liveness ClassifyOpenProcessFailure(std::uint32_t win_error, const std::string& text) {
  switch (win_error) {
    case 0: return {true, "OpenProcess 没失败，不该走到这条路上 —— 保守当它还活着"};
    case 5: return {true, "OpenProcess 回 ACCESS_DENIED —— 进程在，只是问不到它（保守当它还活着）"};
    case 87:
      return {false,
              "Windows 上没有这个 pid 了（OpenProcess 回 ERROR_INVALID_PARAMETER，它的含义就是「查无此进程」，不是参数写错了）"};
    default: return {false, "OpenProcess 失败：" + text};
  }
}

}  // namespace platform
