/*
 * Tells whether a path is a folder and describes an entry in Chinese words for people.
 */
#include "platform/file.h"

namespace platform {

bool IsFolder(const std::string& path, Follow follow) {
  // A failed lookup also gives false, so false does not prove that something else is there.
  auto info = StatPath(path, follow);
  return info.ok() && info->kind == EntryKind::kDir;
}

std::string FileTypeWords(const FileInfo& info) {
  switch (info.kind) {
    case EntryKind::kFile: return "普通文件";
    case EntryKind::kDir: return "目录";
    case EntryKind::kLink: return "符号链接";
    case EntryKind::kOther: break;
  }
  switch (info.special) {
    case SpecialFile::kFifo: return "命名管道（FIFO）";
    case SpecialFile::kSocket: return "套接字";
    case SpecialFile::kCharDevice: return "字符设备";
    case SpecialFile::kBlockDevice: return "块设备";
    case SpecialFile::kNone: break;
  }
  return "特殊文件";
}

}  // namespace platform
