// The Windows forms of digests, file hashing and libraries opened on first
// use, run under wine by scripts/test-windows.sh.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/hash.h"
#include "platform/core/lazy_library.h"
#include "platform/file_hash.h"

namespace platform {
namespace {

using base::Sha1;
using base::Sha256;
using base::Sha256Hex;

std::string Utf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

TEST(WindowsHashTest, KnownDigestsAndReuseAfterFinishing) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.HexDigest(), Sha256Hex("abc"));
  h.Update("abc");  // a new, empty hash after the digest
  EXPECT_EQ(h.HexDigest(), Sha256Hex("abc"));
  Sha1 s;
  s.Update("abc");
  EXPECT_EQ(s.HexDigest(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(s.HexDigest(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");  // empty
}

TEST(WindowsHashTest, FileUnderANonAsciiNameLargerThanOneBlock) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "vt-hash-test";
  fs::create_directories(dir);
  const std::string name = "\xe6\x95\xb0\xe6\x8d\xae.bin";  // "数据.bin" in UTF-8
  const fs::path file = dir / fs::u8path(name);
  std::string content;
  for (int i = 0; i < (3 << 20) + 7; ++i) content += static_cast<char>(i * 31 + (i >> 11));
  std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  auto got = Sha256File(Utf8(file));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), Sha256Hex(content));

  auto missing = Sha256File(Utf8(dir / "missing.bin"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("open ", 0), 0u) << missing.error().message();
  fs::remove_all(dir);
}

TEST(WindowsLazyLibraryTest, AMissingLibraryNamesItsDllAndGivesNoFunctions) {
  LazyLibrary lib("libvt-no-such-library.so.7");
  EXPECT_EQ(lib.Handle(), nullptr);
  EXPECT_EQ(lib.Symbol("anything"), nullptr);
  EXPECT_EQ(lib.Problem().rfind("cannot load libvt-no-such-library-7.dll (libvt-no-such-library.so.7): ", 0), 0u)
      << lib.Problem();
}

#ifdef VT_WINDOWS_DLLS
// The DLLs that scripts/build-windows.sh puts beside the programs load from
// the program's folder with nothing else beside them, and have what the
// callers look up.
TEST(WindowsLazyLibraryTest, TheBuiltDllsLoadAndHaveTheirFunctions) {
  LazyLibrary qr("libqrencode.so.4");
  ASSERT_NE(qr.Handle(), nullptr) << qr.Problem();
  EXPECT_NE(qr.Symbol("QRcode_encodeData"), nullptr);
  EXPECT_EQ(qr.Symbol("no_such_function"), nullptr);
  LazyLibrary archive("libarchive.so.13");
  ASSERT_NE(archive.Handle(), nullptr) << archive.Problem();
  EXPECT_NE(archive.Symbol("archive_read_support_format_zip"), nullptr);
  EXPECT_NE(archive.Symbol("archive_read_support_filter_gzip"), nullptr);
}
#endif

}  // namespace
}  // namespace platform
