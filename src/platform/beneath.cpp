#include "platform/beneath.h"

#include <algorithm>

namespace platform {

base::Error BeneathReader::ReadAll(std::size_t limit, std::string* out, bool* more) {
  if (!impl_) return base::Error::New("read: file not open");
  out->clear();
  *more = false;
  // Room for the whole file as it stands, and one byte to see it grew.
  const std::optional<std::size_t> size = SizeNow();
  std::size_t room = size ? *size + 1 : 65536;
  room = std::min(room, limit + 1);
  for (;;) {
    std::size_t at = out->size();
    if (at == room) room = std::min(limit + 1, std::max(room * 2, at + 65536));
    out->resize(room);
    auto got = Read(out->data() + at, room - at);
    if (!got.ok()) {
      out->resize(at);
      return got.error();
    }
    out->resize(at + *got);
    if (*got == 0) return {};
    if (out->size() > limit) {
      out->resize(limit);
      *more = true;
      return {};
    }
  }
}

}  // namespace platform
