#include "toolchannel/in_place_write.h"

#include <vector>

#include "platform/file.h"

namespace toolchannel {
namespace {

using platform::File;
using platform::Follow;
using platform::OpenMode;

// Copies the rest of `from` to `to` (both at their current offsets).
base::Error CopyAll(File& from, File& to) {
  std::vector<char> buf(1u << 16);
  for (;;) {
    auto n = from.Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    if (auto e = to.Write(std::string_view(buf.data(), *n))) return e;
  }
}

base::Error WriteNew(const std::string& path, std::string_view data, int mode, File file) {
  base::Error e = file.SetMode(static_cast<uint32_t>(mode));
  if (!e) e = file.Write(data);
  if (!e) e = file.Sync();
  if (!e) e = file.Close();
  if (!e) return {};
  // The file was made by this call and holds nothing of anyone's: take it
  // away again where the folder allows that, else leave it empty.
  file.Close();
  if (!platform::RemoveFile(path)) return e;
  if (auto again = File::Open(path, OpenMode::kWrite, Follow::kNoLinks); again.ok()) again->Truncate(0);
  return base::Error::New(e.message() + "（新建的文件删不掉，留下了一个空文件）", e.kind());
}

}  // namespace

base::Error WriteFileInPlace(const std::string& path, std::string_view data, const InPlaceWrite& how) {
  auto created = File::Open(path, OpenMode::kCreateNew, Follow::kNoLinks);
  if (created.ok()) return WriteNew(path, data, how.new_mode, std::move(*created));
  if (!created.error().Is("exists")) return created.error();

  // An existing file: its content goes to the keep folder first.
  auto src = File::Open(path, OpenMode::kRead, Follow::kNoLinks);
  if (!src.ok()) return src.error();
  auto st = src->Info();
  if (!st.ok()) return st.error();
  if (st->kind != platform::EntryKind::kFile) return base::Error::New("write " + path + ": 不是普通文件，不覆盖它");
  // Rewriting the inode would change every other name of it too, and those
  // may lie outside the workspace.
  if (st->links > 1) {
    return base::Error::New("write " + path + ": 这个文件还有别的硬链接（共 " + std::to_string(st->links) +
                            " 个名字），原地改写会连它们一起改 —— 这次没有写");
  }
  if (how.keep_dir.empty()) {
    return base::Error::New("write " + path + ": 没有能暂存原内容的目录，不原地覆盖它");
  }
  const std::string untouched = "原内容暂存不了（" + path + " 没动）";
  auto keep = platform::MakeTempFile(how.keep_dir, "vtrl-keep-");
  if (!keep.ok()) return keep.error().Wrap(untouched);
  const std::string kept = keep->path();
  auto drop_keep = [&] {
    keep->Close();
    platform::RemoveFile(kept);
  };
  base::Error saved = CopyAll(*src, *keep);
  if (!saved) saved = keep->Sync();
  if (saved) {
    drop_keep();
    return saved.Wrap(untouched);
  }
  src->Close();

  // The same inode that was copied, opened for writing.
  auto dst = File::Open(path, OpenMode::kWrite, Follow::kNoLinks);
  if (!dst.ok()) {
    drop_keep();
    return dst.error();
  }
  auto now = dst->Info();
  if (!now.ok() || !now->SameFile(*st)) {
    drop_keep();
    return base::Error::New("write " + path + ": 文件在写入前被换掉了，这次没有写");
  }

  base::Error failed = dst->Truncate(0);
  if (!failed) failed = dst->Write(data);
  if (!failed) failed = dst->Sync();
  if (!failed) {
    base::Error closed = dst->Close();
    drop_keep();
    return closed;
  }

  // Put the old content back through the same inode.
  bool restored = !dst->Truncate(0) && !dst->Seek(0) && !keep->Seek(0) && !CopyAll(*keep, *dst) && !dst->Sync();
  dst->Close();
  if (restored) {
    drop_keep();
    return base::Error::New(failed.message() + "（原内容已恢复）", failed.kind());
  }
  keep->Close();
  return base::Error::New(failed.message() + "（原内容没能写回，完整副本留在 " + kept + "）", failed.kind());
}

}  // namespace toolchannel
