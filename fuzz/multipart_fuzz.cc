// The multipart/form-data reader over arbitrary bodies, fed in pieces of varying size and with a
// small memory budget so that file parts spill to temporary files; each file's digest, computed
// as it arrived, must be its content's.
//
// Input: one byte of piece size (0: the whole body at once), one byte for the memory budget, the
// Content-Type value up to the first "\n", then the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "http/multipart.h"
#include "utils/codes.h"

using stashly::fuzz::PieceSizes;
using stashly::fuzz::ScratchDir;

namespace {

void CheckForm(const stashly::Form& form) {
  for (const stashly::FormFile& file : form.files) {
    if (file.InMemory()) {
      FUZZ_CHECK(file.Data().size() == static_cast<size_t>(file.size()));
      FUZZ_CHECK(file.sha256() == stashly::SHA256(file.Data()));
    } else {
      const auto content = file.ReadAll();
      FUZZ_CHECK(content.has_value());
      FUZZ_CHECK(content->size() == static_cast<size_t>(file.size()));
      FUZZ_CHECK(file.sha256() == stashly::SHA256(*content));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScratchDir spill_dir;
  if (size < 2) return 0;
  PieceSizes pieces(data[0]);
  const int64_t budget = 300 + int64_t{data[1]} * 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t newline = rest.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view content_type = rest.substr(0, newline);
  std::string_view body = rest.substr(newline + 1);

  auto boundary = stashly::BoundaryFromContentType(content_type);
  if (!boundary) return 0;
  FUZZ_CHECK(!boundary->empty() && boundary->size() <= 70);
  {
    stashly::MultipartParser parser(*boundary, spill_dir.path(), budget,
                                    stashly::FileDigest::kSha256);
    bool failed = false;
    while (!body.empty()) {
      const size_t piece = pieces.Next(body.size());
      if (!parser.Feed(body.substr(0, piece))) {
        failed = true;
        // Once failed, it stays failed.
        FUZZ_CHECK(!parser.Feed("more"));
        break;
      }
      body.remove_prefix(piece);
    }
    if (!failed) {
      auto form = parser.Finish();
      if (form) CheckForm(*form);
    }
  }
  // Every temporary file went away with its owner.
  FUZZ_CHECK(spill_dir.Empty());
  return 0;
}
