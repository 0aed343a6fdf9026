#include "base/hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include "base/lazy_library.h"

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace base {
namespace {

// libcrypto is loaded on the first hash rather than at every start of the
// program: its relocations alone cost more than the rest of a short command
// such as `version`. The entry points are looked up once, in libcrypto's own
// scope.
#define VT_STR2(x) #x
#define VT_STR(x) VT_STR2(x)
#ifdef __APPLE__
constexpr const char* kLibcrypto = "libcrypto." VT_STR(OPENSSL_VERSION_MAJOR) ".dylib";
#else
constexpr const char* kLibcrypto = "libcrypto.so." VT_STR(OPENSSL_VERSION_MAJOR);
#endif

struct Crypto {
  decltype(&::EVP_MD_fetch) md_fetch = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_MD_CTX_new) ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) ctx_free = nullptr;
  decltype(&::EVP_DigestInit_ex) init = nullptr;
  decltype(&::EVP_DigestUpdate) update = nullptr;
  decltype(&::EVP_DigestFinal_ex) final = nullptr;
  decltype(&::EVP_Digest) digest = nullptr;
  const EVP_MD* md = nullptr;  // never freed: it lives as long as the process
  const EVP_MD* sha1 = nullptr;  // likewise; null when the library has none
};

// A program that hashes cannot go on without its hash: a libcrypto that
// cannot be loaded is a broken installation, said once and plainly.
[[noreturn]] void Unavailable(const char* what) {
  std::fprintf(stderr, "hashing is not available: %s\n", what);
  std::abort();
}

const Crypto& Lib() {
  static Crypto c;
  static std::once_flag once;
  std::call_once(once, [] {
    static LazyLibrary lib(kLibcrypto);
    if (lib.Handle() == nullptr) Unavailable(lib.Problem().c_str());
    bool ok = lib.Load("EVP_MD_fetch", c.md_fetch) && lib.Load("EVP_sha256", c.sha256) &&
              lib.Load("EVP_MD_CTX_new", c.ctx_new) && lib.Load("EVP_MD_CTX_free", c.ctx_free) &&
              lib.Load("EVP_DigestInit_ex", c.init) && lib.Load("EVP_DigestUpdate", c.update) &&
              lib.Load("EVP_DigestFinal_ex", c.final) && lib.Load("EVP_Digest", c.digest);
    if (!ok) Unavailable((std::string("a digest function is missing from ") + kLibcrypto).c_str());
    c.md = c.md_fetch(nullptr, "SHA256", nullptr);
    if (c.md == nullptr) c.md = c.sha256();
    c.sha1 = c.md_fetch(nullptr, "SHA1", nullptr);
  });
  return c;
}

std::string Hex(const unsigned char* p, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 0xF];
  }
  return out;
}

constexpr std::size_t kFileBlock = 1 << 20;

}  // namespace

Sha256::Sha256() : ctx_(Lib().ctx_new()) {
  if (ctx_ == nullptr) Unavailable("out of memory");
  Lib().init(static_cast<EVP_MD_CTX*>(ctx_), Lib().md, nullptr);
}

Sha256::~Sha256() { Lib().ctx_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(std::string_view data) {
  Lib().update(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256::HexDigest() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  Lib().final(ctx, digest, &n);
  Lib().init(ctx, Lib().md, nullptr);
  return Hex(digest, n);
}

Sha1::Sha1() : ctx_(Lib().ctx_new()) {
  if (ctx_ == nullptr) Unavailable("out of memory");
  if (Lib().sha1 == nullptr) Unavailable((std::string("SHA-1 is missing from ") + kLibcrypto).c_str());
  Lib().init(static_cast<EVP_MD_CTX*>(ctx_), Lib().sha1, nullptr);
}

Sha1::~Sha1() { Lib().ctx_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha1::Update(std::string_view data) { Lib().update(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()); }

std::string Sha1::HexDigest() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  Lib().final(ctx, digest, &n);
  Lib().init(ctx, Lib().sha1, nullptr);
  return Hex(digest, n);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  Lib().digest(data.data(), data.size(), digest, &n, Lib().md, nullptr);
  return Hex(digest, n);
}

Result<std::string> Sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_BINARY);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  std::unique_ptr<char[]> buf(new char[kFileBlock]);
  Sha256 h;
  for (;;) {
    ssize_t got = ::read(fd, buf.get(), kFileBlock);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::FromErrno(err, "read " + path);
    }
    h.Update(std::string_view(buf.get(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  return h.HexDigest();
}

}  // namespace base
