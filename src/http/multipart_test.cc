/*
 * Builds multipart bodies byte by byte and checks what the parser makes of them. The small
 * builders join parts into a body, the fixture's parse() feeds it in chosen pieces and finishes,
 * and describe() flattens the resulting form into text for comparison. Each fixture test gets its
 * own directory, which the parser uses for temporary files, so listing it shows whether one was
 * left behind. Ownership is checked by dropping the form or the parser and seeing which files
 * remain. The Content-Type table at the end needs no parser and no directory.
 */
#include "http/multipart.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace stashly {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Starts with four dashes itself, so a delimiter line starts with six. Content with five dashes
// after a line break is therefore a near miss, which several cases below rely on.
constexpr std::string_view kBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

// Reads raw bytes, so line breaks and NULs come through unchanged. A file that cannot be opened
// reads as an empty string, which fails a comparison with non-empty content.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Binary content that holds the traps a boundary search can fall into: CRs, CR LF "--", a line
// break followed by all of the boundary but its last character, and the whole boundary not at
// the start of a line.
std::string trickyContent(size_t size) {
  // The traps take the first 92 bytes, so a smaller `size` cuts them off, and it must be at least
  // 1 because the last byte is overwritten below.
  std::string content = "\r\r\n\r\n--\r\n-";
  content += "\r\n--"s + std::string(kBoundary.substr(0, kBoundary.size() - 1));
  // The boundary is whole here, but the LF before it follows the last character of the truncated
  // boundary instead of a CR, so this is content and not a delimiter.
  content += "\n--"s + std::string(kBoundary) + "\r\n";
  // The fixed seed gives the same bytes on each run and in each Realistic, so a failing split
  // position can be reproduced.
  std::mt19937 random(42);
  while (content.size() < size) content.push_back(static_cast<char>(random() % 256));
  // The loop only brings the content up to `size`; this trims it when the traps alone are longer.
  content.resize(size);
  content.back() = '\r';  // content that ends with CR right before the delimiter's CR LF
  return content;
}

// The CR LF written after `body` is the start of the next delimiter, not content, which is why the
// part itself opens with a bare "--". Non-empty `headers` must end with CR LF: the CR LF added
// after them then forms the blank line that ends the header block.
std::string part(std::string_view disposition, std::string_view headers, std::string_view body) {
  return "--"s + std::string(kBoundary) + "\r\nContent-Disposition: " + std::string(disposition) +
         "\r\n" + std::string(headers) + "\r\n" + std::string(body) + "\r\n";
}

// Like part(), relies on the CR LF that the preceding part ended with.
std::string closing() { return "--"s + std::string(kBoundary) + "--\r\n"; }

// A body as a browser sends it for a file share: two fields and two files, one of them named
// in Chinese.
struct Realistic {
  // Must be declared before `body`, whose initializer reads it: members are initialized in
  // declaration order.
  std::string file_content = trickyContent(4096);
  // The text before the first boundary and the boundary line after the closing one must both leave
  // no trace in the form. The part with the empty filename must still count as a file.
  std::string body = "preamble to ignore\r\n" + part(R"(form-data; name="expire_value")", "", "7") +
                     part(R"(form-data; name="expire_style")", "", "day") +
                     part(R"(form-data; name="file"; filename="报告 2024.pdf")",
                          "Content-Type: application/pdf\r\n", file_content) +
                     part(R"(form-data; name="chunk"; filename="")",
                          "Content-Type: application/octet-stream\r\n", "a\r\nb") +
                     closing() + "epilogue\r\n--" + std::string(kBoundary) + "\r\n";
};

// Everything a form holds, as one text, so that two parses compare with one EXPECT_EQ.
std::string describe(const Form& form) {
  // Storage place and digest are part of the text, so two parses that differ only in spilling
  // compare as different. The path is left out because temporary files of two live forms have
  // different names.
  std::string out;
  for (const auto& [name, value] : form.fields) out += fmt::format("field {}={}\n", name, value);
  for (const FormFile& file : form.files) {
    // Reads the content from wherever it is stored. A failed read puts its message between angle
    // brackets, so it shows up as a mismatch in the comparison.
    const Result<std::string> content = file.ReadAll();
    out += "file " + file.name() + " filename=" + file.filename() + " type=" + file.content_type() +
           " size=" + std::to_string(file.size()) + (file.InMemory() ? " memory" : " disk") +
           " content=" + (content ? *content : "<" + content.error().message + ">") +
           (file.sha256().empty() ? "" : " sha256=" + file.sha256()) + "\n";
  }
  return out;
}

// Gives each test a fresh directory for the parser's temporary files and for the destinations of
// moves, and removes it with whatever is left inside.
class MultipartTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(testing::TempDir()) / "multipart-XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer, so `dir_` can only be taken
    // from `pattern` after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Lists whatever is in the directory, including files a test put there itself, so the result
  // counts temporary files only while no test file has been written.
  std::vector<fs::path> spillFiles() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir_)) files.push_back(entry.path());
    return files;
  }

  // Feeds `pieces` in order and finishes.
  Result<Form> parse(const std::vector<std::string_view>& pieces,
                     int64_t budget = kMultipartMemoryBudget,
                     FileDigest digest = FileDigest::kNone) const {
    // Being local, the parser is destroyed on an early return too, and takes an unfinished
    // temporary file with it. After a successful Finish the returned form owns the files.
    MultipartParser parser(std::string(kBoundary), dir_, budget, digest);
    for (const std::string_view piece : pieces) {
      // Stops at the first refused piece, so the caller sees the error from Feed and Finish is not
      // called.
      if (Result<void> fed = parser.Feed(piece); !fed) return fed.error();
    }
    return parser.Finish();
  }

  fs::path dir_;
};

TEST_F(MultipartTest, ReadsRealisticBody) {
  const Realistic r;
  const Result<Form> form = parse({r.body});
  ASSERT_TRUE(form) << form.error().message;
  ASSERT_NE(form->Field("expire_value"), nullptr);
  EXPECT_EQ(*form->Field("expire_value"), "7");
  EXPECT_EQ(*form->Field("expire_style"), "day");
  // Fields and files are looked up separately: a file part's name must not be found among the
  // fields, and the last check covers the reverse.
  EXPECT_EQ(form->Field("file"), nullptr);
  ASSERT_EQ(form->files.size(), 2u);
  const FormFile* file = form->File("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename(), "报告 2024.pdf");
  EXPECT_EQ(file->content_type(), "application/pdf");
  EXPECT_EQ(file->size(), 4096);
  EXPECT_TRUE(file->InMemory());
  EXPECT_EQ(file->Data(), r.file_content);
  const FormFile* chunk = form->File("chunk");
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->filename(), "");
  // A line break inside the content stays, while the one before the delimiter is removed.
  EXPECT_EQ(chunk->Data(), "a\r\nb");
  EXPECT_EQ(form->File("expire_value"), nullptr);
}

// The body split into two pieces at every byte, and fed one byte at a time, reads the same,
// with the files in memory and with the big one spilled to disk, and with the files' digests
// computed as they arrive.
TEST_F(MultipartTest, SplitAnywhereReadsTheSame) {
  const Realistic r;
  // Enough for the fields, the small file and the bookkeeping, not for the big file.
  const int64_t budgets[] = {kMultipartMemoryBudget, 2048};
  for (const int64_t budget : budgets) {
    for (const FileDigest digest : {FileDigest::kNone, FileDigest::kSha256}) {
      SCOPED_TRACE("budget " + std::to_string(budget) +
                   (digest == FileDigest::kSha256 ? ", digests" : ""));
      const Result<Form> whole = parse({r.body}, budget, digest);
      ASSERT_TRUE(whole) << whole.error().message;
      const std::string expected = describe(*whole);
      // The file has 4096 bytes, so it fits the default budget and cannot fit 2048.
      EXPECT_EQ(whole->File("file")->InMemory(), budget == kMultipartMemoryBudget);
      EXPECT_TRUE(whole->File("chunk")->InMemory());
      const bool digests = digest == FileDigest::kSha256;
      // The incremental digest must equal the digest of the whole content in one go, whether the
      // file stayed in memory or was spilled part way through.
      EXPECT_EQ(whole->File("file")->sha256(), digests ? SHA256(r.file_content) : "");
      EXPECT_EQ(whole->File("chunk")->sha256(), digests ? SHA256("a\r\nb") : "");

      const std::string_view body = r.body;
      // Both ends are included, so the first and last rounds also feed an empty piece, before or
      // after the whole body.
      for (size_t split = 0; split <= body.size(); ++split) {
        const Result<Form> form =
            parse({body.substr(0, split), body.substr(split)}, budget, digest);
        // A fatal check ends the test at the first bad split, instead of reporting thousands of
        // similar failures.
        ASSERT_TRUE(form) << "split at " << split << ": " << form.error().message;
        ASSERT_EQ(describe(*form), expected) << "split at " << split;
      }
      // With single bytes, no delimiter, header or line break ever arrives whole, so the parser
      // has to carry its progress from call to call throughout.
      std::vector<std::string_view> bytes;
      for (size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
      const Result<Form> form = parse(bytes, budget, digest);
      ASSERT_TRUE(form) << form.error().message;
      EXPECT_EQ(describe(*form), expected);
    }
  }
  // The forms above have gone out of scope by now, and their temporary files must have gone with
  // them.
  EXPECT_TRUE(spillFiles().empty());
}

TEST_F(MultipartTest, SpillsBigFileAndRemovesItWithTheForm) {
  const Realistic r;
  fs::path spilled;
  {
    const Result<Form> form = parse({r.body}, 2048);
    ASSERT_TRUE(form) << form.error().message;
    const FormFile* file = form->File("file");
    ASSERT_FALSE(file->InMemory());
    // Data() is empty for a spilled file, so callers have to check InMemory() before they use it.
    EXPECT_TRUE(file->Data().empty());
    spilled = file->Path();
    EXPECT_EQ(spilled.parent_path(), dir_);
    EXPECT_EQ(readFile(spilled), r.file_content);
    EXPECT_EQ(file->size(), static_cast<int64_t>(r.file_content.size()));
    struct stat info {};
    ASSERT_EQ(::stat(spilled.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // One entry for two file parts: the four-byte one stayed in memory.
    EXPECT_EQ(spillFiles().size(), 1u);
  }
  EXPECT_FALSE(fs::exists(spilled));
  EXPECT_TRUE(spillFiles().empty());
}

TEST_F(MultipartTest, MoveToRenamesSpilledFile) {
  const Realistic r;
  Result<Form> form = parse({r.body}, 2048);
  ASSERT_TRUE(form) << form.error().message;
  FormFile* file = form->File("file");
  const fs::path spilled = file->Path();
  struct stat before {};
  // Taken before the move, because the inode number is what later tells a rename from a copy.
  ASSERT_EQ(::stat(spilled.c_str(), &before), 0);

  const fs::path destination = dir_ / "stored.pdf";
  // The temporary stream closes at the end of this statement, so the older file is complete on
  // disk when MoveTo has to replace it.
  std::ofstream(destination) << "an older file";
  ASSERT_TRUE(file->MoveTo(destination));
  EXPECT_FALSE(fs::exists(spilled));
  EXPECT_EQ(file->Path(), destination);
  EXPECT_EQ(readFile(destination), r.file_content);
  struct stat after {};
  ASSERT_EQ(::stat(destination.c_str(), &after), 0);
  // A rename keeps the inode, whereas a copy would leave the content under a different one.
  EXPECT_EQ(after.st_ino, before.st_ino) << "renamed, not copied";
  EXPECT_EQ(after.st_mode & 0777, 0644u);

  // Assigning an Error destroys the form and its FormFile objects, so `file` dangles from here on
  // and only the path may be used.
  form = Error{"dropped"};
  EXPECT_TRUE(fs::exists(destination)) << "the moved file is no longer the form's";
}

TEST_F(MultipartTest, MoveToCopiesAcrossFileSystems) {
  struct stat spill_fs {};
  struct stat other_fs {};
  // A rename cannot cross file systems, and differing device numbers show that the two directories
  // are on separate ones. Without such a pair the copy path cannot be reached, so the test is
  // skipped.
  if (::stat(dir_.c_str(), &spill_fs) != 0 || ::stat("/dev/shm", &other_fs) != 0 ||
      spill_fs.st_dev == other_fs.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on a file system other than " << dir_;
  }
  const Realistic r;
  Result<Form> form = parse({r.body}, 2048);
  ASSERT_TRUE(form) << form.error().message;
  FormFile* file = form->File("file");
  const fs::path spilled = file->Path();
  // Reuses the unique name that mkdtemp chose, so that parallel runs do not collide in the shared
  // directory.
  const fs::path destination = fs::path("/dev/shm") / dir_.filename();
  ASSERT_TRUE(file->MoveTo(destination));
  EXPECT_FALSE(fs::exists(spilled));
  EXPECT_EQ(readFile(destination), r.file_content);
  struct stat after {};
  ASSERT_EQ(::stat(destination.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0644u);
  form = Error{"dropped"};
  EXPECT_TRUE(fs::exists(destination));
  // The destination lies outside `dir_`, so TearDown would not remove it.
  fs::remove(destination);
}

TEST_F(MultipartTest, MoveToWritesInMemoryFile) {
  const Realistic r;
  Result<Form> form = parse({r.body});
  ASSERT_TRUE(form) << form.error().message;
  FormFile* file = form->File("file");
  ASSERT_TRUE(file->InMemory());
  const fs::path destination = dir_ / "stored.pdf";
  ASSERT_TRUE(file->MoveTo(destination));
  EXPECT_EQ(readFile(destination), r.file_content);
  EXPECT_EQ(file->Path(), destination);
  // This second move starts from the stored file, not from memory, and fails because the target
  // directory does not exist.
  EXPECT_FALSE(file->MoveTo(dir_ / "missing" / "x"));
  EXPECT_TRUE(fs::exists(destination)) << "a failed move leaves the content where it was";
  form = Error{"dropped"};
  EXPECT_TRUE(fs::exists(destination));
}

TEST_F(MultipartTest, MovedAndReleasedFilesChangeOwner) {
  const Realistic r;
  Result<Form> form = parse({r.body}, 2048);
  ASSERT_TRUE(form) << form.error().message;
  const fs::path spilled = form->File("file")->Path();
  {
    // The move takes over the ownership of the temporary file, so from here `taken` alone decides
    // whether it is removed.
    FormFile taken = std::move(*form->File("file"));
    form = Error{"dropped"};  // the moved-from object must not remove the file
    EXPECT_TRUE(fs::exists(spilled));
    // Release hands back the path and disarms the destructor that runs at the end of this block.
    EXPECT_EQ(taken.Release(), spilled);
  }
  EXPECT_TRUE(fs::exists(spilled)) << "released files are the caller's";
  fs::remove(spilled);
}

TEST_F(MultipartTest, RemovesSpillFileWhenAbandonedOrFailed) {
  const Realistic r;
  // Stops 3000 bytes into the 4096-byte file: past the 2048-byte budget, so the temporary file
  // exists, but before the end of the part, so the parser still owns it.
  const size_t middle = r.body.find(r.file_content) + 3000;
  {
    MultipartParser parser(std::string(kBoundary), dir_, 2048);
    ASSERT_TRUE(parser.Feed(std::string_view(r.body).substr(0, middle)));
    EXPECT_EQ(spillFiles().size(), 1u);
  }
  EXPECT_TRUE(spillFiles().empty()) << "parser destroyed mid-way";

  MultipartParser parser(std::string(kBoundary), dir_, 2048);
  ASSERT_TRUE(parser.Feed(std::string_view(r.body).substr(0, middle)));
  ASSERT_EQ(spillFiles().size(), 1u);
  // Completes the delimiter and follows it with a letter, where only padding, a line break or the
  // closing dashes may stand.
  EXPECT_FALSE(parser.Feed("\r\n--"s + std::string(kBoundary) + "garbage"));
  // The parser is still alive here, so the removal comes from the failure itself and not from the
  // destructor.
  EXPECT_TRUE(spillFiles().empty()) << "removed as soon as the body is refused";
  // The error sticks: later input and Finish are refused as well.
  EXPECT_FALSE(parser.Feed("more"));
  EXPECT_FALSE(parser.Finish());
}

TEST_F(MultipartTest, BudgetCoversFieldsAndMemoryFiles) {
  const std::string big(3000, 'x');
  const std::string fields = part(R"(form-data; name="text")", "", big) + closing();
  EXPECT_TRUE(parse({fields}, 4096));
  // A plain field has no temporary file to move to, so 3000 bytes against a budget of 2048 end the
  // parse.
  const Result<Form> refused = parse({fields}, 2048);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "multipart: message too large");

  // Files that fit in turn stay in memory, the one that does not goes to disk, and memory
  // freed by a spill is available to later parts.
  const std::string files =
      part(R"(form-data; name="a"; filename="a")", "", std::string(1000, 'a')) +
      part(R"(form-data; name="b"; filename="b")", "", std::string(3000, 'b')) +
      part(R"(form-data; name="c"; filename="c")", "", std::string(2000, 'c')) + closing();
  // With 4096 bytes, "a" takes 1000 and stays. "b" would bring the contents to 4000, and the names
  // and per-part allowance charged on top take it past the budget, so it spills. Its share is
  // freed, so "c" needs only 3000 with "a" and stays in memory; had "b" remained charged, the
  // contents alone would come to 6000.
  const Result<Form> form = parse({files}, 4096);
  ASSERT_TRUE(form) << form.error().message;
  EXPECT_TRUE(form->File("a")->InMemory());
  EXPECT_FALSE(form->File("b")->InMemory());
  EXPECT_TRUE(form->File("c")->InMemory());
  EXPECT_EQ(form->File("b")->ReadAll().value(), std::string(3000, 'b'));
}

// A body that must parse, with the exact describe() text expected from it. `name` labels the
// failure output.
struct AcceptCase {
  const char* name;
  std::string body;
  std::string described;
};

TEST_F(MultipartTest, AcceptsVariants) {
  const std::string b(kBoundary);
  // Two kinds of case need care when editing. In LineBreaksAndDashesInContent both near misses
  // have five dashes after the line break instead of six, and the final line feed in the expected
  // text is describe()'s own. In the file name cases, a backslash escapes only a quote or another
  // backslash, so the Windows path keeps its own, and filename* is percent-decoded (%E6%8A%A5
  // becomes 报) and beats a plain filename.
  const AcceptCase cases[] = {
      {"NoPreamble", part(R"(form-data; name="a")", "", "1") + closing(), "field a=1\n"},
      {"CrLfBeforeFirstBoundary", "\r\n" + part(R"(form-data; name="a")", "", "1") + closing(),
       "field a=1\n"},
      {"ClosingWithoutLineBreak", part(R"(form-data; name="a")", "", "1") + "--" + b + "--",
       "field a=1\n"},
      {"PaddingAfterBoundary",
       "--" + b + " \t\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--" + b + "--",
       "field a=1\n"},
      {"LowerCaseHeaders",
       "--" + b +
           "\r\ncontent-disposition: FORM-DATA; NAME=\"a\"\r\n"
           "content-type: text/plain\r\n\r\n1\r\n" +
           closing(),
       "field a=1\n"},
      {"EscapedQuoteInName", part(R"(form-data; name="a\"b\\c")", "", "1") + closing(),
       "field a\"b\\c=1\n"},
      {"WindowsPathKeepsBackslashes",
       part(R"(form-data; name="f"; filename="C:\Users\me\a.txt")", "", "x") + closing(),
       "file f filename=C:\\Users\\me\\a.txt type= size=1 memory content=x\n"},
      {"ExtendedFilenameWins",
       part(R"(form-data; name="f"; filename="a.pdf"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf)", "",
            "x") +
           closing(),
       "file f filename=报告.pdf type= size=1 memory content=x\n"},
      {"ExtendedFilenameAloneMakesAFile",
       part(R"(form-data; name="f"; filename*=utf-8'zh'%E6%8A%A5)", "", "") + closing(),
       "file f filename=报 type= size=0 memory content=\n"},
      {"UnknownParametersIgnored",
       part(R"(form-data; creation-date="x;y"; name=a; size=3)", "", "1") + closing(),
       "field a=1\n"},
      {"FoldedHeaderLine",
       "--" + b + "\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\n1\r\n" + closing(),
       "field a=1\n"},
      {"EmptyParts",
       part(R"(form-data; name="a")", "", "") +
           part(R"(form-data; name="f"; filename="")", "", "") + closing(),
       "field a=\nfile f filename= type= size=0 memory content=\n"},
      {"LineBreaksAndDashesInContent",
       part(R"(form-data; name="a")", "", "x\r\n--" + b.substr(1) + "\r\n-" + b + "\r\r\n") +
           closing(),
       "field a=x\r\n--" + b.substr(1) + "\r\n-" + b + "\r\r\n\n"},
      {"DuplicateFieldsKeepOrder",
       part(R"(form-data; name="a")", "", "1") + part(R"(form-data; name="b")", "", "2") +
           part(R"(form-data; name="a")", "", "3") + closing(),
       "field a=1\nfield b=2\nfield a=3\n"},
      {"EpilogueWithAnotherBoundary",
       part(R"(form-data; name="a")", "", "1") + closing() +
           part(R"(form-data; name="z")", "", "9") + "junk",
       "field a=1\n"},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Form> form = parse({c.body});
    ASSERT_TRUE(form) << form.error().message;
    EXPECT_EQ(describe(*form), c.described);
  }
}

// A body that must be refused. No message is stored, since the test only asks that there is one.
struct RefuseCase {
  const char* name;
  std::string body;
};

TEST_F(MultipartTest, RefusesMalformedBodies) {
  const std::string b(kBoundary);
  const std::string good = part(R"(form-data; name="a")", "", "1");
  // The padded header block exceeds the limit because 16384 padding characters alone reach 16 KiB
  // before the header names are counted. OnlyPreamble has five dashes after its line break, so no
  // boundary is ever found. The Truncated cases feed cleanly up to their end, so the refusal has
  // to come from Finish.
  const RefuseCase cases[] = {
      {"Empty", ""},
      {"NoBoundary", "text=hello&expire_value=1"},
      {"OnlyPreamble", "preamble\r\n-" + b + "\r\n"},
      {"MissingClosingBoundary", good},
      {"TruncatedInHeaders", "--" + b + "\r\nContent-Disposition: form-da"},
      {"TruncatedInBody", good + "--" + b + "\r\nContent-Disposition: form-data; name=b\r\n\r\nab"},
      {"TruncatedInDelimiter", good + "--" + b.substr(0, 5)},
      {"TruncatedAfterBoundaryLine", good + "--" + b + "\r\n"},
      {"HeaderWithoutColon",
       "--" + b + "\r\nContent-Disposition form-data; name=a\r\n\r\n1\r\n" + closing()},
      {"HeaderWithEmptyName",
       "--" + b + "\r\n: x\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n" + closing()},
      {"FoldWithoutHeader", "--" + b + "\r\n folded\r\n\r\n1\r\n" + closing()},
      {"HeaderBlockTooLarge", "--" + b + "\r\nContent-Disposition: form-data; name=a\r\nX-Pad: " +
                                  std::string(16 << 10, 'p') + "\r\n\r\n1\r\n" + closing()},
      {"EndlessHeaderBlock", "--" + b + "\r\nX-Pad: " + std::string(40 << 10, 'p')},
      {"EmptyHeaderBlock", "--" + b + "\r\n\r\n1\r\n" + closing()},
      {"NoContentDisposition", "--" + b + "\r\nContent-Type: text/plain\r\n\r\n1\r\n" + closing()},
      {"NotFormData", part(R"(attachment; name="a")", "", "1") + closing()},
      {"NoName", part(R"(form-data; filename="a.txt")", "", "1") + closing()},
      {"UnterminatedQuote", part(R"(form-data; name="a)", "", "1") + closing()},
      {"TextAfterQuotedValue", part(R"(form-data; name="a"x)", "", "1") + closing()},
      {"ParameterWithoutValue", part(R"(form-data; name)", "", "1") + closing()},
      {"GarbageAfterBoundary",
       "--" + b + "x\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n" + closing()},
      {"GarbageAfterDelimiterInBody", good + "--" + b + "-x\r\n"},
      {"BareLineFeedAfterBoundary",
       "--" + b + "\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n" + closing()},
      {"CrWithoutLineFeed",
       "--" + b + "\r\rContent-Disposition: form-data; name=a\r\n\r\n1\r\n" + closing()},
  };
  for (const RefuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Form> whole = parse({c.body});
    EXPECT_FALSE(whole);
    if (!whole) {
      EXPECT_FALSE(whole.error().message.empty());
    }
    // The same body in single bytes must be refused too, so that an error does not depend on a
    // whole line arriving in one piece.
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < c.body.size(); ++i)
      bytes.push_back(std::string_view(c.body).substr(i, 1));
    EXPECT_FALSE(parse(bytes)) << "byte by byte";
  }
}

TEST_F(MultipartTest, RefusesInvalidBoundaries) {
  const std::string body = part(R"(form-data; name="a")", "", "1") + closing();
  // Empty, one character over the limit of 70, and holding control characters. The constructor
  // cannot return an Error, so a bad boundary has to surface in Feed and again in Finish.
  for (const std::string& boundary : {""s, std::string(71, 'b'), "a\r\nb"s}) {
    MultipartParser parser(boundary, dir_);
    EXPECT_FALSE(parser.Feed(body));
    EXPECT_FALSE(parser.Finish());
  }
}

// Random damage to a valid body, fed in random pieces, must end in a form or an Error: never a
// crash, a hang or a leaked temporary file.
TEST_F(MultipartTest, SurvivesMutatedBodies) {
  const Realistic r;
  std::mt19937 random(7);
  // Yields 0 to n - 1. `n` must not be zero, which is why the edit loop below stops once the body
  // is empty.
  const auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string body = r.body;
    const size_t edits = 1 + below(4);
    for (size_t e = 0; e < edits && !body.empty(); ++e) {
      const size_t at = below(body.size());
      switch (below(5)) {
        case 0:
          body[at] = static_cast<char>(random());
          break;
        case 1:
          // erase() limits the count to what is left, so a position near the end is fine.
          body.erase(at, 1 + below(8));
          break;
        case 2:
          // Picks one of CR, LF, dash and quote, the characters the syntax depends on, and repeats
          // it one to four times.
          body.insert(at, std::string(1 + below(4), "\r\n-\""[below(4)]));
          break;
        // Inserts a delimiter cut at a random length, from just CR LF and two dashes up to the
        // complete boundary, which can end a part early.
        case 3:
          body.insert(at, "\r\n--" + std::string(kBoundary.substr(0, below(kBoundary.size() + 1))));
          break;
        default:
          // Truncates at a position from 0 to the last byte, so it can leave the body empty.
          body.resize(at);
      }
    }
    std::vector<std::string_view> pieces;
    for (size_t at = 0; at < body.size();) {
      // Pieces have 1 to 64 bytes, the last one whatever remains. An empty body gives no pieces,
      // and parse() goes straight to Finish.
      const size_t n = std::min(body.size() - at, 1 + below(64));
      pieces.push_back(std::string_view(body).substr(at, n));
      at += n;
    }
    {
      // Odd rounds use a budget smaller than the 4096-byte file, so damage also hits bodies that
      // are being spilled.
      const Result<Form> form = parse(pieces, round % 2 == 0 ? kMultipartMemoryBudget : 1200);
      if (form) ++parsed;
    }
    // Checked outside the block that held the form, so a file still present has lost its owner,
    // whether the parse succeeded or failed.
    ASSERT_TRUE(spillFiles().empty()) << "round " << round;
  }
  // Guards the test itself: if each mutation were refused, the successful path would go untested
  // without notice.
  EXPECT_GT(parsed, 0) << "some mutations leave a readable body";
}

struct BoundaryCase {
  const char* name;
  std::string_view content_type;
  const char* boundary;  // nullptr: refused
};

// Needs no temporary directory, so it runs outside the fixture.
TEST(BoundaryFromContentTypeTest, Table) {
  // The digit strings pin the length limit from both sides, 70 accepted and 71 refused. Quoted
  // values may hold spaces and separators and are unescaped, but a tab is refused even inside
  // quotes. The media type must match as a whole, so a longer type with the same beginning is
  // refused.
  const BoundaryCase cases[] = {
      {"Browser", "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"Quoted", R"(multipart/form-data; boundary="a b:c=d")", "a b:c=d"},
      {"QuotedWithEscape", R"(multipart/form-data; boundary="a\"b")", "a\"b"},
      {"AnyCase", "Multipart/Form-Data; BOUNDARY=xyz", "xyz"},
      {"OtherParametersFirst", "multipart/form-data; charset=utf-8; boundary=xyz", "xyz"},
      {"OtherParametersAfter", "multipart/form-data; boundary=xyz; charset=utf-8", "xyz"},
      {"SpacesAround", "  multipart/form-data ;  boundary = xyz  ", "xyz"},
      {"SeventyCharacters",
       "multipart/form-data; boundary="
       "0123456789012345678901234567890123456789012345678901234567890123456789",
       "0123456789012345678901234567890123456789012345678901234567890123456789"},
      {"OneCharacter", "multipart/form-data; boundary=x", "x"},
      {"SeventyOneCharacters",
       "multipart/form-data; boundary="
       "01234567890123456789012345678901234567890123456789012345678901234567890",
       nullptr},
      {"Empty", "multipart/form-data; boundary=", nullptr},
      {"EmptyQuoted", R"(multipart/form-data; boundary="")", nullptr},
      {"Missing", "multipart/form-data", nullptr},
      {"MissingWithOtherParameter", "multipart/form-data; charset=utf-8", nullptr},
      {"OtherMultipart", "multipart/mixed; boundary=xyz", nullptr},
      {"UrlEncoded", "application/x-www-form-urlencoded", nullptr},
      {"Json", "application/json; charset=utf-8", nullptr},
      {"NoContentType", "", nullptr},
      {"UnterminatedQuote", R"(multipart/form-data; boundary="xyz)", nullptr},
      {"ControlCharacter", "multipart/form-data; boundary=\"a\tb\"", nullptr},
      {"TypePrefixOnly", "multipart/form-data-x; boundary=xyz", nullptr},
  };
  for (const BoundaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> boundary = BoundaryFromContentType(c.content_type);
    if (c.boundary == nullptr) {
      // On a wrong acceptance, prints the boundary that was returned.
      EXPECT_FALSE(boundary) << *boundary;
    } else {
      ASSERT_TRUE(boundary) << boundary.error().message;
      EXPECT_EQ(*boundary, c.boundary);
    }
  }
}

}  // namespace
}  // namespace stashly
