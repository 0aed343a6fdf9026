// The folders a WalkMemory keeps, as TreeWalk reads and writes them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "changes/safe_fs.h"
#include "changes/walk_memory.h"

namespace changes {

// A name kept in a folder's block of names (each ends in a zero byte).
struct NameRef {
  uint32_t off = 0, len = 0;
};

// What the examination of one regular-file candidate gave.
enum class FileVerdict : uint8_t {
  kUnsure,        // it could not be examined, or was no regular file: examined afresh next time
  kLeftOut,       // the rules leave it out
  kReported,      // reported, and the second rules leave it out
  kReportedMarked,  // reported, and the second rules let it through as well
};

inline bool SameState(const FsEntry& a, const FsEntry& b) {
  return a.Size == b.Size && a.MTime == b.MTime && a.CTime == b.CTime && a.Dev == b.Dev && a.Ino == b.Ino &&
         a.Mode == b.Mode && a.HasID == b.HasID;
}

struct WalkMemory::State {
  struct Dir {
    NameRef name;
    bool alsoOut = false;
  };
  struct Folder {
    uint64_t epoch = 0;  // the watcher's epoch when it was listed (0: not watched)
    uint64_t dev = 0, ino = 0;  // the folder itself
    std::string names;
    std::vector<Dir> dirs;       // the folders entered, in the order they are handed over
    std::vector<NameRef> cands;  // the regular-file candidates, by name
    std::vector<FsEntry> states;  // each candidate's state as last examined
    std::vector<FileVerdict> verdicts;
    // Each candidate's file watch, armed in `epoch` before its state was
    // read (-1: none): while nothing is reported on it, the state holds.
    std::vector<int32_t> watches;
    std::vector<std::string> leftOut;  // what its listing left out (whole paths)
    std::shared_ptr<void> prepared;    // what the hand-over's `ready` gave for its files

    bool NameIs(std::size_t i, std::string_view name) const {
      return std::string_view(names.data() + cands[i].off, cands[i].len) == name;
    }
  };
  std::string key;  // the tree and the rules the folders were walked with
  std::string root;  // the tree's folder
  uint64_t rootDev = 0, rootIno = 0;
  // The watcher's epoch in which the last walk armed the root (0: none).
  uint64_t epoch = 0;
  // A walk left file watches unarmed: walks arm none until ArmWaitingFiles
  // has armed them all.
  bool armPending = false;
  std::unordered_map<std::string, Folder> folders;  // by path below the root ("" for the root)
};

}  // namespace changes
