#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/form.h"
#include "utils/codes.h"
#include "utils/result.h"

namespace stashly {

// The most a request's multipart parts may hold in memory; bigger files go to temporary files.
inline constexpr int64_t kMultipartMemoryBudget = 32 << 20;
// A file part larger than this goes to a temporary file whatever the budget: writing it there
// once costs no more than writing it out of memory later, and keeps the process small.
inline constexpr int64_t kFileMemoryLimit = 1 << 20;

// Whether a multipart form's file parts get their SHA-256 computed while they arrive (see
// FormFile::sha256), which spares reading a spilled file again for it.
enum class FileDigest { kNone, kSha256 };

// The boundary of a "multipart/form-data; boundary=..." Content-Type: the type and the
// parameter name in any case, the boundary bare or quoted, other parameters ignored. An Error
// for any other type, a missing boundary, or one that is empty, longer than 70 characters or
// holds a control character.
Result<std::string> BoundaryFromContentType(std::string_view content_type);

// A file part of a multipart form: its content lives in memory or in a temporary file that this
// object owns and removes when it is destroyed (unless Release or MoveTo handed it on).
// Movable, not copyable; not thread-safe.
class FormFile {
 public:
  FormFile(FormFile&& other) noexcept;
  FormFile& operator=(FormFile&& other) noexcept;
  FormFile(const FormFile&) = delete;
  FormFile& operator=(const FormFile&) = delete;
  ~FormFile();

  // The part's field name, its filename as the client sent it (may be empty, may hold a path),
  // and its Content-Type ("" when the part had none).
  const std::string& name() const { return name_; }
  const std::string& filename() const { return filename_; }
  const std::string& content_type() const { return content_type_; }
  int64_t size() const { return size_; }

  // True when the content is in memory (Data); false when it is in a file (Path).
  bool InMemory() const { return path_.empty(); }
  std::string_view Data() const { return data_; }
  const std::filesystem::path& Path() const { return path_; }

  // The whole content, read from the file when it is not in memory.
  Result<std::string> ReadAll() const;

  // The content's SHA-256 as 64 lower-case hex digits, computed as it arrived, when the form was
  // read with FileDigest::kSha256; empty otherwise.
  const std::string& sha256() const { return sha256_; }

  // Puts the content at `destination` (replacing a file there) without reading it into memory:
  // a temporary file is renamed, or copied and removed when `destination` is on another file
  // system; in-memory content is written out. The file ends up with mode 0644 (on the write path
  // minus the process's file-creation mask). Afterwards Path() names `destination`, which this
  // object does not own. On failure the content stays where it was.
  Result<void> MoveTo(const std::filesystem::path& destination);

  // Gives up ownership of the temporary file, which the caller must then remove, and returns
  // its path (empty for in-memory content).
  std::filesystem::path Release();

 private:
  friend class MultipartParser;
  FormFile(std::string name, std::string filename, std::string content_type);
  void removeOwnedFile();

  std::string name_;
  std::string filename_;
  std::string content_type_;
  int64_t size_ = 0;
  std::string data_;
  std::filesystem::path path_;
  bool owns_file_ = false;
  std::string sha256_;
};

// A parsed multipart/form-data body: plain fields and file parts, each in the order sent.
struct Form {
  // The first value of the plain field `name`, or nullptr.
  const std::string* Field(std::string_view name) const { return fields.Get(name); }
  // The first file part named `name`, or nullptr. A plain field of that name is not a file.
  const FormFile* File(std::string_view name) const;
  FormFile* File(std::string_view name);

  Params fields;
  std::vector<FormFile> files;
};

// Reads a multipart/form-data body that arrives in pieces of any size (a boundary, a line break
// or a part's headers may be split anywhere between two Feed calls).
//   - The preamble before the first boundary and the epilogue after the closing one are
//     ignored. A part with a filename parameter (even an empty one) is a file, any other part
//     a plain field. Each part's header block is limited to 16 KiB and must hold
//     "Content-Disposition: form-data" with a name parameter.
//   - At most `memory_budget` bytes of the request are held in memory (part contents, names
//     and a small allowance per part). A file part stays in memory while it fits; a file part
//     that would take the request beyond the budget moves, with its bytes so far, to a
//     temporary file created in `spill_dir` (mode 0600) and goes on there, freeing its share of
//     the budget for later parts. Plain fields must fit: beyond the budget the body is refused.
//   - Temporary files never outlive their owner: a FormFile, or the parser for the part being
//     read and for everything parsed so far when Finish is never reached or fails.
//   - With FileDigest::kSha256, each file part's content is hashed as it arrives.
// After the first Error every later call answers the same Error. Not thread-safe.
class MultipartParser {
 public:
  // `boundary` is the one BoundaryFromContentType returned.
  MultipartParser(std::string_view boundary, std::filesystem::path spill_dir,
                  int64_t memory_budget = kMultipartMemoryBudget,
                  FileDigest digest = FileDigest::kNone);
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;
  ~MultipartParser();

  // Consumes the next piece of the body.
  Result<void> Feed(std::string_view bytes);
  // Ends the body and hands over the form; an Error when the closing boundary was not seen.
  // Call once.
  Result<Form> Finish();

 private:
  enum class State { kPreamble, kBoundaryTail, kHeaders, kBody, kEpilogue, kFailed };
  enum class TailState { kStart, kDash, kSpace, kCr };

  // Consumes a prefix of `bytes` in the current state; returns its length.
  Result<size_t> step(std::string_view bytes);
  void enterBoundaryTail();
  // Scans for the delimiter, passing the content before it to emit(); returns the bytes
  // consumed. Sets `found` when the delimiter ended within them.
  template <typename EmitFn>
  Result<size_t> scan(std::string_view bytes, bool& found, EmitFn emit);
  Result<size_t> feedBoundaryTail(std::string_view bytes);
  Result<size_t> feedHeaders(std::string_view bytes);
  Result<void> startPart(std::string_view header_block);
  Result<void> appendContent(std::string_view bytes);
  Result<void> spill();
  Result<void> flushSpill();
  // Writes `bytes` to the temporary file, starting its write-back to the disk every few MiB.
  Result<void> spillWrite(std::string_view bytes);
  Result<void> endPart();
  Result<void> charge(size_t bytes);
  Error fail(Error error);
  void closeSpillFile();

  const std::string delimiter_;  // CR LF "--" boundary
  const std::filesystem::path spill_dir_;
  const int64_t memory_budget_;
  const FileDigest digest_;

  State state_ = State::kPreamble;
  Error error_;
  size_t matched_ = 0;  // delimiter bytes matched at the end of the input so far, held back
  TailState tail_ = TailState::kStart;
  size_t tail_spaces_ = 0;
  std::string headers_;
  int64_t memory_used_ = 0;

  // The part being read: a field value, or a file in memory or in a temporary file.
  std::string field_name_;
  std::string field_value_;
  std::optional<FormFile> file_;
  std::optional<Sha256Stream> file_digest_;  // of file_, with FileDigest::kSha256
  int spill_fd_ = -1;
  std::string spill_buffer_;
  int64_t spilled_ = 0;       // bytes written to the temporary file
  int64_t written_back_ = 0;  // of which their write-back was started

  Form form_;
};

}  // namespace stashly
