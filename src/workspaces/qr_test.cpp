#include "workspaces/qr.h"
#include "platform/file.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace workspaces {
namespace {

// The terminal drawing turned back into pixels: each cell is one module
// wide and two modules high (upper and lower half), black where the block
// shows the foreground. Lines must have the exact frame of the drawing and
// nothing else.
struct Bitmap {
  int w = 0, h = 0;
  std::vector<bool> dark;
};

Bitmap FromTerminal(const std::string& text) {
  Bitmap b;
  std::vector<std::vector<bool>> rows;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    const std::string& cells = line;
    std::vector<bool> up, low;
    for (std::size_t i = 0; i < cells.size();) {
      if (cells[i] == ' ') {
        up.push_back(false), low.push_back(false), ++i;
        continue;
      }
      std::string c = cells.substr(i, 3);
      i += 3;
      up.push_back(c == "█" || c == "▀");
      low.push_back(c == "█" || c == "▄");
      EXPECT_TRUE(c == "█" || c == "▀" || c == "▄") << c;
    }
    rows.push_back(up);
    rows.push_back(low);
  }
  b.h = static_cast<int>(rows.size());
  b.w = rows.empty() ? 0 : static_cast<int>(rows[0].size());
  for (auto& r : rows) {
    EXPECT_EQ(static_cast<int>(r.size()), b.w);
    for (bool d : r) b.dark.push_back(d);
  }
  return b;
}

std::string TempFile(const char* suffix) {
  auto made = platform::MakeTempFile("/tmp", "vt-qr-", suffix);
  EXPECT_TRUE(made.ok());
  std::string p = made.ok() ? made->path() : std::string("/tmp/vt-qr-none") + suffix;
  return p;
}

// Writes the bitmap as a PGM page (4 pixels a module, on a white page as a
// light terminal shows it).
std::string WritePgm(const Bitmap& b) {
  const int scale = 4, page = 8;
  int w = (b.w + 2 * page) * scale, h = (b.h + 2 * page) * scale;
  std::string path = TempFile(".pgm");
  std::ofstream f(path, std::ios::binary);
  f << "P5\n" << w << " " << h << "\n255\n";
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int r = y / scale - page, c = x / scale - page;
      bool d = r >= 0 && c >= 0 && r < b.h && c < b.w && b.dark[static_cast<std::size_t>(r * b.w + c)];
      f.put(d ? '\0' : static_cast<char>(0xFF));
    }
  }
  return path;
}

std::string Zbarimg() {
  const char* path = std::getenv("PATH");
  auto found = platform::LookPath("zbarimg", path ? path : "");
  return found.ok() ? *found : std::string();
}

bool HaveZbar() { return !Zbarimg().empty(); }

// What a real QR reader finds in an image file.
std::string Decode(const std::string& image) {
  platform::ProcessSpec spec;
  spec.program = Zbarimg();
  spec.args = {"--raw", "-q", image};
  auto ran = platform::RunAndCapture(spec);
  std::string out = ran.ok() ? ran->out : std::string();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(DrawQrText, FrameOfTheSmallestSymbol) {
  auto m = EncodeQr("hello");
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->n, 21);
  Bitmap b = FromTerminal(DrawQrText(*m));
  EXPECT_EQ(b.h, 26);  // 13 lines
  EXPECT_EQ(b.w, 25);
  // Margins: two light rows above, two light columns at each side, the
  // last line's lower half and the row above it light (21 rows + 2 + 3).
  for (int c = 0; c < b.w; ++c) {
    for (int r : {0, 1, 23, 24, 25}) EXPECT_FALSE(b.dark[static_cast<std::size_t>(r * b.w + c)]) << r << "," << c;
  }
  for (int r = 2; r < 23; ++r) {
    for (int c = 0; c < 21; ++c) EXPECT_EQ(b.dark[static_cast<std::size_t>(r * b.w + c + 2)], m->At(r - 2, c));
  }
  // The top-left finder pattern starts dark.
  EXPECT_TRUE(m->At(0, 0));
  EXPECT_FALSE(m->At(-1, 0));
}

TEST(PrintQR, SaysWhyInPlaceOfACodeThatCannotBeMade) {
  EXPECT_FALSE(EncodeQr("").ok());
  std::ostringstream out;
  PrintQR(out, std::string(3000, 'x'));
  EXPECT_EQ(out.str().rfind("  （二维码生成失败：", 0), 0u) << out.str();
  EXPECT_NE(out.str().find("放不进"), std::string::npos) << out.str();

  // Without a terminal writer beneath it, the code is its cells, indented.
  out.str("");
  PrintQR(out, "hello");
  auto m = EncodeQr("hello");
  ASSERT_TRUE(m.ok());
  std::string want;
  std::istringstream lines(DrawQrText(*m));
  for (std::string line; std::getline(lines, line);) want += "  " + line + "\n";
  EXPECT_EQ(out.str(), want);
}

// The terminal code and the PNG, read by a real QR reader, give back the
// exact link.
TEST(DrawQrText, RealReaderDecodesTerminalAndPng) {
  if (!HaveZbar()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  const std::string links[] = {
      "http://192.168.1.20:18091/?device=cli-box&ws=aaaaaaaa-1111-4000-8000-000000000001#t=" + std::string(64, 'f'),
      "marrowbay://pair-device?api=http%3A%2F%2F10.0.0.2%3A18091&device=cli-%E6%9C%BA&v=1#p=Zx9_-~tok",
  };
  for (const auto& link : links) {
    auto m = EncodeQr(link);
    ASSERT_TRUE(m.ok());
    std::string pgm = WritePgm(FromTerminal(DrawQrText(*m)));
    EXPECT_EQ(Decode(pgm), link);
    std::filesystem::remove(pgm);
    for (auto level : {QrLevel::kMedium, QrLevel::kHigh}) {
      auto png = QrPng(link, level, 512);
      ASSERT_TRUE(png.ok());
      std::string file = TempFile(".png");
      std::ofstream(file, std::ios::binary) << *png;
      EXPECT_EQ(Decode(file), link);
      std::filesystem::remove(file);
    }
  }
}

TEST(QrPng, RefusesAnImageTooSmall) { EXPECT_FALSE(QrPng("hello", QrLevel::kMedium, 20).ok()); }

}  // namespace
}  // namespace workspaces
