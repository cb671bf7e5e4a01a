#include "utils/codes.h"

#include <array>
#include <limits>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace stashly {
namespace {

constexpr std::string_view kCodeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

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
  for (;;) {
    uint64_t draw = 0;
    RandomBytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw);
    if (draw < limit) return draw % bound;
  }
}

std::string RandomText(size_t length, std::string_view alphabet) {
  std::string text;
  text.reserve(length);
  for (size_t i = 0; i < length; ++i) text.push_back(alphabet[RandomBelow(alphabet.size())]);
  return text;
}

int64_t GetRandomNum() { return static_cast<int64_t>(RandomBelow(90000)) + 10000; }

std::string GetRandomString() { return RandomText(5, kCodeAlphabet); }

std::string UUID() {
  std::array<unsigned char, 16> b;
  RandomBytes(b.data(), b.size());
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

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0xf]);
  }
  return hex;
}

}  // namespace stashly
