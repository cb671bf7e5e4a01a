#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace stashly {

// Random codes, identifiers and digests. Every draw comes from the operating system's
// cryptographically secure generator and is unbiased. All functions are thread-safe.

// A numeric retrieval code: uniform over 10000..99999, so always five decimal digits.
int64_t GetRandomNum();
// An alphanumeric retrieval code: five characters from A-Z and 0-9.
std::string GetRandomString();
// A random (version 4) identifier as 32 lower-case hex digits without hyphens.
std::string UUID();
// The SHA-256 digest of `bytes` as 64 lower-case hex digits.
std::string SHA256(std::string_view bytes);
// The 32 bytes of HMAC-SHA-256 of `bytes` under `key` (RFC 2104).
std::string HmacSHA256(std::string_view key, std::string_view bytes);
// The SHA-256 digest of a text's UTF-8 bytes, in the same form.
inline std::string sha256String(std::string_view text) { return SHA256(text); }

// A SHA-256 digest computed over bytes that arrive in pieces. Not thread-safe. A stream moved
// from may only be assigned to or destroyed.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void Update(std::string_view bytes);
  // The digest of everything given so far, as 64 lower-case hex digits. Call once.
  std::string HexDigest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The SHA-256 digest of the file at `path`, in the same form; an Error when it cannot be read.
Result<std::string> SHA256File(const std::filesystem::path& path);

// A uniform draw from 0..bound-1; `bound` must be positive.
uint64_t RandomBelow(uint64_t bound);
// `length` characters drawn uniformly from `alphabet`, which holds 1 to 256 characters.
std::string RandomText(size_t length, std::string_view alphabet);
// Lower-case hex of `bytes`, two digits per byte.
std::string HexLower(std::string_view bytes);

}  // namespace stashly
