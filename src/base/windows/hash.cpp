// SHA-256 and SHA-1 through the system's BCrypt (Windows form of
// base/hash.h). The algorithm providers are opened once per process and
// never closed; each hash object owns one BCrypt hash.
#include "base/hash.h"

#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace base {
namespace {

constexpr std::size_t kFileBlock = 1 << 20;

// A program that hashes cannot go on without its hash: a provider the
// system refuses is a broken installation, said once and plainly.
[[noreturn]] void Unavailable(const char* what, NTSTATUS status) {
  std::fprintf(stderr, "hashing is not available: %s (status 0x%08lx)\n", what, static_cast<unsigned long>(status));
  std::abort();
}

BCRYPT_ALG_HANDLE Provider(LPCWSTR algorithm) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS st = BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr, 0);
  if (!BCRYPT_SUCCESS(st)) Unavailable("the system has no provider for the digest", st);
  return alg;
}

BCRYPT_ALG_HANDLE Sha256Provider() {
  static const BCRYPT_ALG_HANDLE alg = Provider(BCRYPT_SHA256_ALGORITHM);
  return alg;
}

BCRYPT_ALG_HANDLE Sha1Provider() {
  static const BCRYPT_ALG_HANDLE alg = Provider(BCRYPT_SHA1_ALGORITHM);
  return alg;
}

// One running digest: the provider it belongs to and its hash object.
struct Digest {
  explicit Digest(BCRYPT_ALG_HANDLE a) : alg(a) { Start(); }
  ~Digest() { BCryptDestroyHash(hash); }

  void Start() {
    NTSTATUS st = BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(st)) Unavailable("cannot create a hash object", st);
  }

  void Update(std::string_view data) {
    // BCryptHashData takes at most 4 GiB a call.
    while (!data.empty()) {
      const ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
      BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
      data.remove_prefix(n);
    }
  }

  // The digest in lower-case hex; the object starts over, empty.
  std::string FinishHex() {
    DWORD size = 0;
    ULONG got = 0;
    BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&size), sizeof size, &got, 0);
    unsigned char digest[64];
    if (size > sizeof digest) size = sizeof digest;
    NTSTATUS st = BCryptFinishHash(hash, digest, size, 0);
    if (!BCRYPT_SUCCESS(st)) Unavailable("cannot finish a hash", st);
    BCryptDestroyHash(hash);
    hash = nullptr;
    Start();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (DWORD i = 0; i < size; ++i) {
      out[2 * i] = kHex[digest[i] >> 4];
      out[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return out;
  }

  BCRYPT_ALG_HANDLE alg;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

std::wstring WidePath(const std::string& path) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), w.data(), n);
  return w;
}

}  // namespace

Sha256::Sha256() : ctx_(new Digest(Sha256Provider())) {}
Sha256::~Sha256() { delete static_cast<Digest*>(ctx_); }
void Sha256::Update(std::string_view data) { static_cast<Digest*>(ctx_)->Update(data); }
std::string Sha256::HexDigest() { return static_cast<Digest*>(ctx_)->FinishHex(); }

Sha1::Sha1() : ctx_(new Digest(Sha1Provider())) {}
Sha1::~Sha1() { delete static_cast<Digest*>(ctx_); }
void Sha1::Update(std::string_view data) { static_cast<Digest*>(ctx_)->Update(data); }
std::string Sha1::HexDigest() { return static_cast<Digest*>(ctx_)->FinishHex(); }

std::string Sha256Hex(std::string_view data) {
  Digest d(Sha256Provider());
  d.Update(data);
  return d.FinishHex();
}

Result<std::string> Sha256File(const std::string& path) {
  int fd = ::_wopen(WidePath(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT | _O_SEQUENTIAL);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  std::unique_ptr<char[]> buf(new char[kFileBlock]);
  Digest d(Sha256Provider());
  for (;;) {
    const int got = ::_read(fd, buf.get(), static_cast<unsigned>(kFileBlock));
    if (got == 0) break;
    if (got < 0) {
      const int err = errno;
      ::_close(fd);
      return Error::FromErrno(err, "read " + path);
    }
    d.Update(std::string_view(buf.get(), static_cast<std::size_t>(got)));
  }
  ::_close(fd);
  return d.FinishHex();
}

}  // namespace base
