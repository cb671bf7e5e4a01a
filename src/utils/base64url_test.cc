/*
 * Tests the base64url coder in both directions against fixed texts, against OpenSSL on random
 * input, and on text the decoder must refuse or tolerate. The fixed cases are tables of rows whose
 * name goes into the failure trace. Errors are compared by their full message, so the reported
 * byte position is part of what is tested.
 */
#include "utils/base64url.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace stashly {
namespace {

using namespace std::string_view_literals;

struct CodingCase {
  const char* name;
  // Views rather than C strings, so that a row can hold NUL bytes; such rows need the sv suffix,
  // since a plain literal would end at its first NUL.
  std::string_view bytes;
  std::string_view text;
};

TEST(Base64UrlTest, EncodesAndDecodesKnownTexts) {
  const CodingCase cases[] = {
      {"Empty", "", ""},
      {"OneByte", "f", "Zg"},
      {"TwoBytes", "fo", "Zm8"},
      {"ThreeBytes", "foo", "Zm9v"},
      {"FourBytes", "foob", "Zm9vYg"},
      {"FiveBytes", "fooba", "Zm9vYmE"},
      {"SixBytes", "foobar", "Zm9vYmFy"},
      {"UrlSafeCharacters", "\xfb\xff\xbf", "-_-_"},
      {"ZeroBytes", "\0\0\0\0"sv, "AAAAAA"},
      {"Header", R"({"alg":"HS256","typ":"JWT"})", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"},
  };
  for (const CodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.text);
    const Result<std::string> decoded = Base64UrlDecode(c.text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

// OpenSSL's padded standard base64, turned into the URL alphabet without padding.
std::string referenceEncode(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // which the extra byte holds. The returned length leaves the NUL out, so resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(length);
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  // For empty input find_last_not_of returns npos, and adding 1 wraps to 0, so the erase is a
  // harmless no-op.
  out.erase(out.find_last_not_of('=') + 1);
  return out;
}

TEST(Base64UrlTest, AgreesWithOpenSslOnRandomBytes) {
  // A fixed seed gives the same engine output on each run, so a failure can be repeated.
  std::mt19937 random(20240501);
  std::uniform_int_distribution<int> byte(0, 255);
  // Sizes from 0 to 199 cover the empty input and each remainder modulo 3, so all forms of the
  // last group occur.
  for (size_t size = 0; size < 200; ++size) {
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(byte(random));
    SCOPED_TRACE(size);
    const std::string text = Base64UrlEncode(bytes);
    EXPECT_EQ(text, referenceEncode(bytes));
    const Result<std::string> decoded = Base64UrlDecode(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, bytes);
  }
}

struct IllegalCase {
  const char* name;
  std::string_view text;
  // The position is that of the first offending character. For a lone character in the last group
  // it is the last index of the text: "Zm9vY" has five characters and reports 4.
  std::string_view message;
};

TEST(Base64UrlTest, RefusesWhatIsNotUnpaddedBase64Url) {
  const IllegalCase cases[] = {
      {"FullPadding", "Zm9vYg==", "illegal base64 data at input byte 6"},
      {"SinglePadding", "Zm8=", "illegal base64 data at input byte 3"},
      {"PaddingInside", "Zg=Zm9v", "illegal base64 data at input byte 2"},
      {"StandardPlus", "Zm9v+A", "illegal base64 data at input byte 4"},
      {"StandardSlash", "Zm/v", "illegal base64 data at input byte 2"},
      {"Space", "Zm9 v", "illegal base64 data at input byte 3"},
      {"LineBreak", "Zm9v\nYg", "illegal base64 data at input byte 4"},
      {"Dot", "Zm9v.Yg", "illegal base64 data at input byte 4"},
      {"NulByte", "Zm\0v"sv, "illegal base64 data at input byte 2"},
      {"NonAscii", "Zm\xc3\xa9", "illegal base64 data at input byte 2"},
      {"LoneCharacter", "Z", "illegal base64 data at input byte 0"},
      {"LoneCharacterAfterGroup", "Zm9vY", "illegal base64 data at input byte 4"},
  };
  for (const IllegalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> decoded = Base64UrlDecode(c.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, c.message);
  }
}

// The bits past the last whole byte are ignored rather than required to be zero.
TEST(Base64UrlTest, IgnoresLeftoverBits) {
  // "QR" holds the values 16 and 17, twelve bits making 1041; shifting out the low four gives 65,
  // which is "A". "Qf" ends in 31 and makes 1055, which shifts to 65 as well.
  const CodingCase cases[] = {
      {"FourLeftoverBits", "A", "QR"},
      {"AllFourSet", "A", "Qf"},
      {"TwoLeftoverBits", "AB", "QUL"},
  };
  for (const CodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> decoded = Base64UrlDecode(c.text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

}  // namespace
}  // namespace stashly
