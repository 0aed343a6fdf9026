/*
 * Turns text into a matrix of QR modules and renders it as half-block terminal text or as a PNG
 * put together by hand around zlib output. EncodeQr is the step both renderings start from, and it
 * reaches the encoder through function pointers looked up at run time, so a missing library
 * becomes an ordinary error. Both renderings then read modules through QrMatrix::At and get their
 * light margins by asking for cells outside the symbol.
 */
#include "workspaces/qr.h"

#include <qrencode.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/core/lazy_library.h"
#include "base/terminal_text.h"

namespace workspaces {
namespace {

// libqrencode, opened when a code is first drawn rather than at every start.
struct QrencodeApi {
  decltype(&::QRcode_encodeData) encode = nullptr;
  decltype(&::QRcode_free) free = nullptr;
  std::string unavailable;  // why codes cannot be drawn; empty when loaded
};

// The outcome is worked out once and kept for the life of the process, failure included. The
// library object is static too, so it outlives the call that copies function pointers from it.
const QrencodeApi& Qrencode() {
  static const QrencodeApi api = [] {
    static platform::LazyLibrary lib("libqrencode.so.4");
    QrencodeApi api;
    bool ok = lib.Load("QRcode_encodeData", api.encode) && lib.Load("QRcode_free", api.free);
    if (!lib.Problem().empty()) {
      api.unavailable = "画不了二维码：" + lib.Problem();
    } else if (!ok) {
      api.unavailable = std::string("画不了二维码：") + lib.soname() + " 缺少要用的函数";
    }
    return api;
  }();
  return api;
}

void PutBE32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// Appends one PNG chunk. The length counts the data alone, while the checksum covers type and data
// but not the length.
void Chunk(std::string& png, const char type[4], const std::string& data) {
  PutBE32(png, static_cast<uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  png += body;
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  PutBE32(png, static_cast<uint32_t>(crc));
}

}  // namespace

bool QrMatrix::At(int row, int col) const {
  // Margin cells arrive here as negative or too large indexes; unchecked, they would turn into
  // positions outside the vector.
  if (row < 0 || col < 0 || row >= n || col >= n) return false;
  return dark[static_cast<size_t>(row) * static_cast<size_t>(n) + static_cast<size_t>(col)];
}

base::Result<QrMatrix> EncodeQr(std::string_view text, QrLevel level) {
  if (text.empty()) return base::Error::New("二维码内容是空的");
  const QrencodeApi& qr = Qrencode();
  if (!qr.unavailable.empty()) return base::Error::New(qr.unavailable);
  // A null result carries its reason in errno only, so a value left by an earlier call must not be
  // mistaken for it.
  errno = 0;
  QRcode* code = qr.encode(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                   0, level == QrLevel::kHigh ? QR_ECLEVEL_H : QR_ECLEVEL_M);
  if (code == nullptr) {
    int e = errno;
    if (e == ERANGE) return base::Error::New("内容太长，放不进任何一版二维码（" + std::to_string(text.size()) + " 字节）");
    return base::Error::New(std::string("二维码编码失败：") + (e ? std::strerror(e) : "未知原因"));
  }
  std::unique_ptr<QRcode, decltype(qr.free)> guard(code, qr.free);
  QrMatrix m;
  m.n = code->width;
  m.dark.resize(static_cast<size_t>(m.n) * static_cast<size_t>(m.n));
  // Only the lowest bit of a module byte tells dark from light; the others describe its role in
  // the symbol.
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

std::string DrawQrText(const QrMatrix& m) {
  std::string out;
  // With n = 21, i runs from 0 to 24, giving 13 lines that cover rows -2 to 23.
  for (int i = 0; i < m.n + 4; i += 2) {
    for (int j = 0; j < m.n + 4; ++j) {
      bool up = m.At(i - 2, j - 2), low = m.At(i - 1, j - 2);
      out += up && low ? "█" : up ? "▀" : low ? "▄" : " ";
    }
    out += '\n';
  }
  return out;
}

void PrintQR(std::ostream& out, std::string_view text) {
  auto m = EncodeQr(text, QrLevel::kMedium);
  if (!m.ok()) {
    out << "  （二维码生成失败：" << m.error().message() << "）\n";
    return;
  }
  const std::string cells = DrawQrText(*m);
  for (std::size_t at = 0; at < cells.size();) {
    const std::size_t nl = cells.find('\n', at);
    out << "  ";
    // Styling line by line keeps the indent and the line break outside the coloured cells.
    base::WriteStyled(out, base::TerminalStyle::kQrCode, std::string_view(cells).substr(at, nl - at));
    out << '\n';
    at = nl + 1;
  }
}

base::Result<std::string> QrPng(std::string_view text, QrLevel level, int pixels) {
  auto m = EncodeQr(text, level);
  if (!m.ok()) return m.error();
  int modules = m->n + 8;
  if (pixels < modules) return base::Error::New("图片太小，放不下这个二维码");
  // For n = 21 and 100 pixels, modules is 29, scale 3 and offset 13 / 2 + 12 = 18, so the symbol
  // fills pixels 18 to 80.
  int scale = pixels / modules;
  int offset = (pixels - scale * modules) / 2 + 4 * scale;
  std::string raw;
  raw.reserve(static_cast<size_t>(pixels) * static_cast<size_t>(pixels + 1));
  for (int y = 0; y < pixels; ++y) {
    raw.push_back('\0');  // filter: none
    for (int x = 0; x < pixels; ++x) {
      int col = x - offset, row = y - offset;
      // The sign is tested before dividing, because -1 / 3 is 0 and would repeat the first module
      // in the margin.
      bool dark = col >= 0 && row >= 0 && m->At(row / scale, col / scale);
      raw.push_back(dark ? '\0' : static_cast<char>(0xFF));
    }
  }
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  std::string z(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
    return base::Error::New("二维码图片压缩失败");
  }
  // compress2 has replaced the upper bound in len with the real size.
  z.resize(len);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  PutBE32(ihdr, static_cast<uint32_t>(pixels));
  PutBE32(ihdr, static_cast<uint32_t>(pixels));
  // The explicit length is needed because the zero bytes would otherwise end the string early.
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit greyscale, deflate, no interlace
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", "");
  return png;
}

}  // namespace workspaces
