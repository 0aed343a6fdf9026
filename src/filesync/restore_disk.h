// The disk side of a restore. Every step that touches the folder (reading a
// local file kept when it differs, writing a file, assembling one from
// chunks, deleting one) runs on one thread of its own, in the order the
// steps were given, while the caller fetches the contents that come next.
// Each
// entry's outcome goes into the report in the order given, so the folder and
// the report end up as if one thread had done it all.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/error.h"
#include "filesync/chunks.h"
#include "filesync/restore.h"
#include "platform/beneath.h"

namespace filesync {

// The content key of a local file, hashed as it is read; empty when it
// cannot be read.
std::string LocalHash(const platform::Beneath& root, const std::string& rel);

class DiskWriter {
 public:
  // The report is written by the disk thread until Finish or Stop returns.
  DiskWriter(const platform::Beneath& root, FileModes modes, FileRestoreReport* report);
  ~DiskWriter();
  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;

  // Each entry is one of these, `path` being the manifest path reported.
  void Skip(const std::string& path, std::string reason);
  void Delete(const std::string& path, const std::string& rel);
  // `bytes`, checked by the caller, hash to `key`; with `keep_local`, a
  // readable local file whose content hashes otherwise is kept.
  void Write(const std::string& path, const std::string& rel, std::string bytes, std::string key, bool keep_local);
  // A file assembled from chunks: the target to assemble into, then
  // EndAssembly with the assembly's outcome and the size to report. The
  // target's Commit only marks the file ready: it is put in place by the
  // disk thread, after every byte handed over is written.
  AssemblyTarget& BeginAssembly(const std::string& path, const std::string& rel);
  void EndAssembly(int64_t size, base::Error failure);

  // Waits until every step is done.
  void Finish();
  // Drops the steps not yet under way and waits for the one that is; a file
  // being assembled is left as it was.
  void Stop();

 private:
  struct Step {
    enum class Kind { kSkip, kDelete, kWrite, kBegin, kPiece, kFinish };
    Step(Kind k, std::string p, std::string r = {}, std::string t = {}, std::string b = {})
        : kind(k), path(std::move(p)), rel(std::move(r)), text(std::move(t)), bytes(std::move(b)) {}
    Kind kind;
    std::string path;
    std::string rel;
    std::string text;   // kSkip: the reason; kWrite: the content key
    std::string bytes;  // kWrite, kPiece
    bool keep_local = false;  // kWrite
    int64_t size = 0;   // kFinish
    base::Error failure;  // kFinish
    std::size_t Weight() const;
  };

  // The assembly target handed to a chunk transfer.
  class Queued : public AssemblyTarget {
   public:
    explicit Queued(DiskWriter* disk) : disk_(disk) {}
    base::Error Begin() override;
    base::Error Write(std::string bytes) override;
    base::Error Commit() override;

   private:
    friend class DiskWriter;
    DiskWriter* disk_;
    std::string path_, rel_;
    bool begun_ = false, committed_ = false;
  };

  void Push(Step step);
  void Loop();
  void Apply(Step& step);
  void ApplyWrite(Step& step);
  void ApplyFinish(const Step& step);
  bool Threaded() const { return thread_.joinable(); }

  const platform::Beneath& root_;
  const FileModes modes_;
  FileRestoreReport* report_;
  Queued queued_{this};

  // Disk thread only: the file being assembled and its first failure.
  std::optional<BeneathTarget> assembling_;
  base::Error assembly_failure_;

  std::mutex mu_;
  std::condition_variable work_;  // steps came, or no more will
  std::condition_variable room_;  // queued bytes went down
  std::deque<Step> queue_;
  std::size_t queued_weight_ = 0;
  bool closed_ = false;
  bool disk_waiting_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace filesync
