/*
 * Builds the theme archive in two steps that can be used apart. CollectTree recurses through a
 * directory tree and loads each file's bytes into memory; PackBundle writes the table and then the
 * data, keeping the entries in the order given.
 */
#include "themes/bundle_writer.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

#include "themes/bundle_format.h"

namespace stashly {
namespace {

template <typename T>
void Put(std::string& out, T value) {
  // Low byte first, as Cursor::Read expects: a uint32_t of 258 becomes 02 01 00 00.
  for (size_t i = 0; i < sizeof(T); ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

Result<void> Collect(const std::filesystem::path& dir, const std::string& prefix,
                     std::vector<BundleInput>& out) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Error{"cannot list " + dir.string() + ": " + ec.message()};
  // A directory_iterator gives names in no set order; sorting makes the order of the entries
  // repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::filesystem::path path = dir / name;
    std::string bundle_path = prefix;
    if (!prefix.empty()) bundle_path += '/';
    bundle_path += name;
    if (std::filesystem::is_directory(path, ec)) {
      out.push_back({.path = bundle_path, .directory = true});
      if (Result<void> inner = Collect(path, bundle_path, out); !inner) return inner;
    } else if (std::filesystem::is_regular_file(path, ec)) {
      std::ifstream in(path, std::ios::binary);
      std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      // A failed open sets failbit without eofbit, so the file is reported here instead of being
      // packed as empty.
      if (!in && !in.eof()) return Error{"cannot read " + path.string()};
      out.push_back({.path = bundle_path, .directory = false, .data = std::move(data)});
    }
  }
  return {};
}

}  // namespace

std::string PackBundle(const std::vector<BundleInput>& entries) {
  // Offsets count from the start of the archive, so the table's length must be known before the
  // first one is written, and this sum must match what the loop below emits. For one file "a" of 3
  // bytes it is 12 + 1 + 4 + 1 + 16 = 34, so the data begins at 34 and the archive has 37 bytes.
  size_t table = bundle_format::kMagic.size() + sizeof(uint32_t);
  for (const BundleInput& entry : entries) {
    table += 1 + sizeof(uint32_t) + entry.path.size() + 2 * sizeof(uint64_t);
  }
  std::string out(bundle_format::kMagic);
  Put(out, static_cast<uint32_t>(entries.size()));
  uint64_t offset = table;
  for (const BundleInput& entry : entries) {
    out += static_cast<char>(entry.directory ? bundle_format::kEntryDirectory
                                             : bundle_format::kEntryFile);
    Put(out, static_cast<uint32_t>(entry.path.size()));
    out += entry.path;
    const uint64_t size = entry.directory ? 0 : entry.data.size();
    Put(out, entry.directory ? uint64_t{0} : offset);
    Put(out, size);
    offset += size;
  }
  // The data must follow in table order, since the offsets were formed by adding up sizes in that
  // order.
  for (const BundleInput& entry : entries) {
    if (!entry.directory) out += entry.data;
  }
  return out;
}

Result<std::vector<BundleInput>> CollectTree(const std::filesystem::path& root) {
  std::vector<BundleInput> entries;
  if (Result<void> collected = Collect(root, "", entries); !collected) return collected.error();
  return entries;
}

}  // namespace stashly
