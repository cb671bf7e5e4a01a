/*
 * Produces random codes and identifiers, and SHA-256 digests and HMACs, on top of OpenSSL. The
 * random functions share RandomBytes and turn its raw bytes into unbiased values by discarding
 * those that would favour some results. The digest functions pass their raw output through
 * HexLower, while the HMAC is returned as bytes. A failure inside OpenSSL throws, whereas a file
 * that cannot be opened or read comes back as an Error.
 */
#include "utils/codes.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "utils/unique_fd.h"

namespace stashly {
namespace {

constexpr std::string_view kCodeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kFileReadBytes = 1 << 20;

void RandomBytes(unsigned char* out, size_t n) {
  // The system generator does not fail once the process runs; if it ever did, no code could be
  // made safely, so this is a fault and not a user-facing error.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
}

}  // namespace

uint64_t RandomBelow(uint64_t bound) {
  // Rejection sampling: draws in the incomplete last block of `bound`s are thrown away.
  const uint64_t limit =
      std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % bound;
  // The limit is a multiple of the bound, so each remainder is equally likely among accepted
  // draws. At most `bound` values are rejected, which is less than half of the range or close to
  // it at worst, so the loop ends quickly in practice.
  for (;;) {
    uint64_t draw = 0;
    RandomBytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw);
    if (draw < limit) return draw % bound;
  }
}

std::string RandomText(size_t length, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) {
    throw std::invalid_argument("an alphabet holds 1 to 256 characters");
  }
  // Rejection sampling on bytes, drawn a batch at a time (one call to the generator is most of a
  // character's cost): bytes in the incomplete last block of alphabet-sized runs are thrown away.
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string text;
  text.reserve(length);
  std::array<unsigned char, 64> batch;
  size_t next = 0;
  size_t drawn = 0;
  while (text.size() < length) {
    if (next == drawn) {
      // More than half of all byte values are accepted for any alphabet size, so twice the missing
      // count plus a few spare is usually enough. Five missing characters draw 18 bytes; from 28
      // on, the batch size of 64 caps the draw. If too many are rejected, the loop draws again.
      drawn = std::min(batch.size(), 2 * (length - text.size()) + 8);
      RandomBytes(batch.data(), drawn);
      next = 0;
    }
    const unsigned byte = batch[next++];
    // With 36 characters the limit is 252, so bytes 252 to 255 are skipped and each character owns
    // exactly seven byte values.
    if (byte < limit) text.push_back(alphabet[byte % alphabet.size()]);
  }
  return text;
}

int64_t GetRandomNum() { return static_cast<int64_t>(RandomBelow(90000)) + 10000; }

std::string GetRandomString() { return RandomText(5, kCodeAlphabet); }

std::string UUID() {
  std::array<unsigned char, 16> b;
  RandomBytes(b.data(), b.size());
  // The high half of byte 6 carries the version, so 0xa7 becomes 0x47. The top two bits of byte 8
  // carry the variant 10, so 0xff becomes 0xbf and its first hex digit is one of 8, 9, a or b.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return HexLower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string SHA256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Owns the OpenSSL context. It is a member of the stream before the constructor body runs, so it
// is freed even when that body throws; freeing a null context does nothing.
struct Sha256Stream::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
}

// Defaulted here rather than in the header because destroying the unique_ptr needs the complete
// Context type.
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::Update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
}

std::string Sha256Stream::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Finalising ends the computation: the context takes no more data after this without a new
  // initialisation.
  if (EVP_DigestFinal_ex(context_->ctx, digest, &size) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

Result<std::string> SHA256File(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error{"open " + path.string() + ": " + std::strerror(errno)};
  Sha256Stream digest;
  std::vector<char> buffer(kFileReadBytes);
  for (;;) {
    // A read may return fewer bytes than asked for, so only the n bytes received are hashed and
    // only 0 means the end. A directory can be opened read-only but fails here, which gives the
    // "read" error.
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"read " + path.string() + ": " + std::strerror(errno)};
    }
    digest.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  return digest.HexDigest();
}

std::string HmacSHA256(std::string_view key, std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest,
           &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Without the cast, a byte above 0x7f could be negative where char is signed and would index
    // outside the table.
    const auto byte = static_cast<unsigned char>(c);
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0xf]);
  }
  return hex;
}

}  // namespace stashly
