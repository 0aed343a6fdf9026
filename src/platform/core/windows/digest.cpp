// Digests through the system's BCrypt. The algorithm providers are opened
// once per process and never closed; each digest owns one BCrypt hash.
#include "platform/core/digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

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

BCRYPT_ALG_HANDLE ProviderOf(DigestKind kind) {
  if (kind == DigestKind::kSha256) {
    static const BCRYPT_ALG_HANDLE alg = Provider(BCRYPT_SHA256_ALGORITHM);
    return alg;
  }
  static const BCRYPT_ALG_HANDLE alg = Provider(BCRYPT_SHA1_ALGORITHM);
  return alg;
}

BCRYPT_HASH_HANDLE NewHash(BCRYPT_ALG_HANDLE alg) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS st = BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(st)) Unavailable("cannot create a hash object", st);
  return hash;
}

}  // namespace

struct Digest::State {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Digest::Digest(DigestKind kind) : state_(std::make_unique<State>()) {
  state_->alg = ProviderOf(kind);
  state_->hash = NewHash(state_->alg);
}

Digest::~Digest() { BCryptDestroyHash(state_->hash); }

void Digest::Update(std::string_view data) {
  // BCryptHashData takes at most 4 GiB a call.
  while (!data.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
    BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
    data.remove_prefix(n);
  }
}

std::string Digest::Finish() {
  DWORD size = 0;
  ULONG got = 0;
  BCryptGetProperty(state_->alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&size), sizeof size, &got, 0);
  unsigned char digest[64];
  if (size > sizeof digest) size = sizeof digest;
  NTSTATUS st = BCryptFinishHash(state_->hash, digest, size, 0);
  if (!BCRYPT_SUCCESS(st)) Unavailable("cannot finish a hash", st);
  BCryptDestroyHash(state_->hash);
  state_->hash = NewHash(state_->alg);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string DigestOf(DigestKind kind, std::string_view data) {
  Digest d(kind);
  d.Update(data);
  return d.Finish();
}

}  // namespace platform
