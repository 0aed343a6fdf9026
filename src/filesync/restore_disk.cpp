/*
 * Carries out a restore's folder changes on one thread fed by a queue. The caller's methods turn
 * an entry into steps and push them; the loop takes the whole queue as a batch and applies it in
 * order, noting outcomes in the report. A chunked file spans a begin step, its pieces and a finish
 * step, tied together by the assembly state. Finish drains the queue and Stop drops it; the report
 * may be read once either has returned.
 */
#include "filesync/restore_disk.h"

#include <system_error>
#include <utility>

#include "base/hash.h"
#include "vocab/blob_records.h"

namespace filesync {
namespace {

// Steps waiting for the disk thread hold at most about this many bytes
// (and as many again in the batch it has taken), so memory stays flat
// however large the tree.
constexpr std::size_t kQueuedBytes = 2u << 20;

std::string CreateFailure(const base::Error& err) {
  if (err.Is("link")) return "路径上有符号链接，为安全起见拒绝写入";
  if (err.Is("folder")) return "建目录失败: " + err.message();
  return "写入失败: " + err.message();
}

std::string AssemblyFailure(const base::Error& err) {
  if (err.Is("link") || err.Is("folder")) return CreateFailure(err);
  return "分块拼回失败：" + err.message();
}

}  // namespace

// Reads in pieces of 256 KiB. A read that fails midway also gives "", not the hash of a part,
// while an empty file gives the hash of no bytes and so still counts as readable.
std::string LocalHash(const platform::Beneath& root, const std::string& rel) {
  auto file = root.OpenRead(rel);
  if (!file.ok()) return "";
  base::Sha256 h;
  std::string buf(1u << 18, '\0');
  for (;;) {
    auto got = file->Read(buf.data(), buf.size());
    if (!got.ok()) return "";
    if (*got == 0) return h.HexDigest();
    h.Update(std::string_view(buf.data(), *got));
  }
}

// --- the caller's side ----------------------------------------------------

DiskWriter::DiskWriter(const platform::Beneath& root, FileModes modes, FileRestoreReport* report)
    : root_(root), modes_(modes), report_(report) {
  try {
    // Started in the body, when the queue, mutex and flags the loop uses are already constructed.
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    // No thread to be had: every step runs on the caller's thread as it
    // is given.
  }
}

DiskWriter::~DiskWriter() { Stop(); }

// The flat 128 makes steps without content count too, so a long run of skips also fills the queue:
// a delete with a path and rel of 20 bytes each weighs 168.
std::size_t DiskWriter::Step::Weight() const { return bytes.size() + path.size() + rel.size() + text.size() + 128; }

void DiskWriter::Skip(const std::string& path, std::string reason) {
  Push(Step(Step::Kind::kSkip, path, "", std::move(reason)));
}

void DiskWriter::Delete(const std::string& path, const std::string& rel) { Push(Step(Step::Kind::kDelete, path, rel)); }

void DiskWriter::Write(const std::string& path, const std::string& rel, std::string bytes, std::string key,
                       bool keep_local) {
  Step s(Step::Kind::kWrite, path, rel, std::move(key), std::move(bytes));
  s.keep_local = keep_local;
  Push(std::move(s));
}

AssemblyTarget& DiskWriter::BeginAssembly(const std::string& path, const std::string& rel) {
  queued_.path_ = path;
  queued_.rel_ = rel;
  // One target serves every assembly in turn, so a commit left over from the previous entry must
  // not count for this one.
  queued_.begun_ = queued_.committed_ = false;
  return queued_;
}

void DiskWriter::EndAssembly(int64_t size, base::Error failure) {
  // An assembly that reports success without having committed becomes a failure, so an incomplete
  // file is not put in place.
  if (!failure && !queued_.committed_) failure = base::Error::New("分块没有全部交给写入");
  Step s(Step::Kind::kFinish, queued_.path_);
  s.size = size;
  s.failure = std::move(failure);
  Push(std::move(s));
}

base::Error DiskWriter::Queued::Begin() {
  begun_ = true;
  disk_->Push(Step(Step::Kind::kBegin, path_, rel_));
  // With a disk thread, success only means the step was handed over; a failure on disk shows up at
  // the finish step.
  return {};
}

base::Error DiskWriter::Queued::Write(std::string bytes) {
  if (!begun_) return base::Error::New("write: file not begun");
  disk_->Push(Step(Step::Kind::kPiece, path_, "", "", std::move(bytes)));
  return {};
}

base::Error DiskWriter::Queued::Commit() {
  if (!begun_) return base::Error::New("commit: file not begun");
  committed_ = true;
  return {};
}

void DiskWriter::Push(Step step) {
  if (!Threaded()) {
    if (!stop_.load()) Apply(step);
    return;
  }
  std::unique_lock lock(mu_);
  // The weight is tested before the step is added, so one step may overshoot the limit: at 2097151
  // queued bytes a 5 MiB step still enters, and the next one waits. A step larger than the limit
  // therefore cannot block for good.
  room_.wait(lock, [&] { return stop_.load() || queued_weight_ < kQueuedBytes; });
  if (stop_.load()) return;
  queued_weight_ += step.Weight();
  queue_.push_back(std::move(step));
  // The flag changes under the same mutex, and a busy disk thread looks at the queue again before
  // it waits, so no wakeup is lost.
  if (disk_waiting_) work_.notify_one();
}

void DiskWriter::Finish() {
  if (!Threaded()) return;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void DiskWriter::Stop() {
  stop_.store(true);
  if (Threaded()) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    work_.notify_one();
    room_.notify_all();
    // Joined before the reset below, because the disk thread may be using the assembly until then.
    thread_.join();
  }
  assembling_.reset();  // its part file goes with it
}

// --- the disk thread ------------------------------------------------------

void DiskWriter::Loop() {
  std::deque<Step> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      disk_waiting_ = true;
      work_.wait(lock, [&] { return !queue_.empty() || closed_; });
      disk_waiting_ = false;
      // Closing alone does not end the loop while steps remain; that is how Finish gets them all
      // done.
      if (queue_.empty() || stop_.load()) return;
      // The whole queue at once: the caller fills it again meanwhile.
      batch.swap(queue_);
      queued_weight_ = 0;
    }
    room_.notify_one();
    for (Step& step : batch) {
      if (stop_.load()) return;
      Apply(step);
    }
    // The next swap hands this deque to the callers, so applied steps left in it would run again.
    batch.clear();
  }
}

void DiskWriter::Apply(Step& step) {
  switch (step.kind) {
    case Step::Kind::kSkip:
      return report_->Skip(step.path, std::move(step.text));
    case Step::Kind::kDelete: {
      base::Error err = root_.Remove(step.rel);
      // A file that is already gone counts as deleted.
      if (err && !err.Is("not_found")) return report_->Skip(step.path, "删除失败: " + err.message());
      ++report_->deleted;
      return;
    }
    case Step::Kind::kWrite:
      return ApplyWrite(step);
    case Step::Kind::kBegin:
      assembly_failure_ = {};
      assembling_.emplace(root_, step.rel, modes_);
      assembly_failure_ = assembling_->Begin();
      return;
    case Step::Kind::kPiece:
      // After the first failure the remaining pieces are dropped, and that failure is kept for the
      // finish step to report once.
      if (!assembly_failure_ && assembling_) assembly_failure_ = assembling_->Write(std::move(step.bytes));
      return;
    case Step::Kind::kFinish:
      return ApplyFinish(step);
  }
}

void DiskWriter::ApplyWrite(Step& step) {
  if (step.keep_local) {
    std::string local = LocalHash(root_, step.rel);
    // An absent or unreadable local file hashes to "" and does not stop the write; equal content
    // is written again and counted as restored.
    if (!local.empty() && local != step.text) {
      return report_->Skip(step.path, "本地已存在且内容不同，按不覆盖策略保留本地版本");
    }
  }
  BeneathTarget file(root_, step.rel, modes_);
  if (base::Error err = file.Begin()) return report_->Skip(step.path, CreateFailure(err));
  // Taken now, since the bytes are moved away by the write.
  const auto size = static_cast<int64_t>(step.bytes.size());
  base::Error err = file.Write(std::move(step.bytes));
  if (!err) err = file.Commit();
  if (err) return report_->Skip(step.path, "写入失败: " + err.message());
  ++report_->restored;
  report_->bytes += size;
}

void DiskWriter::ApplyFinish(const Step& step) {
  // The disk's own failure came first: the assembly stopped handing over
  // bytes no earlier than that.
  base::Error err = assembly_failure_ ? assembly_failure_ : step.failure;
  if (!err && !assembling_) err = base::Error::New("分块文件没有开始写入");
  if (!err) err = assembling_->Commit();
  // Cleared on success and failure alike, so that nothing carries over to the next assembly.
  assembling_.reset();
  assembly_failure_ = {};
  if (err) return report_->Skip(step.path, AssemblyFailure(err));
  ++report_->restored;
  report_->bytes += step.size;
}

}  // namespace filesync
