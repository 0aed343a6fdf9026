#include "platform/core/digest.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include "platform/core/lazy_library.h"

namespace platform {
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

const EVP_MD* Algorithm(DigestKind kind) {
  if (kind == DigestKind::kSha256) return Lib().md;
  if (Lib().sha1 == nullptr) Unavailable((std::string("SHA-1 is missing from ") + kLibcrypto).c_str());
  return Lib().sha1;
}

}  // namespace

struct Digest::State {
  EVP_MD_CTX* ctx = nullptr;
  const EVP_MD* md = nullptr;
};

Digest::Digest(DigestKind kind) : state_(std::make_unique<State>()) {
  state_->md = Algorithm(kind);
  state_->ctx = Lib().ctx_new();
  if (state_->ctx == nullptr) Unavailable("out of memory");
  Lib().init(state_->ctx, state_->md, nullptr);
}

Digest::~Digest() { Lib().ctx_free(state_->ctx); }

void Digest::Update(std::string_view data) { Lib().update(state_->ctx, data.data(), data.size()); }

std::string Digest::Finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  Lib().final(state_->ctx, digest, &n);
  Lib().init(state_->ctx, state_->md, nullptr);
  return std::string(reinterpret_cast<const char*>(digest), n);
}

std::string DigestOf(DigestKind kind, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  Lib().digest(data.data(), data.size(), digest, &n, Algorithm(kind), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), n);
}

}  // namespace platform
