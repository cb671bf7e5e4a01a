// Packs a directory tree into the theme bundle archive that the program carries.
// Usage: pack_themes SOURCE_DIR ARCHIVE

#include <cstdio>
#include <fstream>

#include "themes/bundle_writer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOURCE_DIR ARCHIVE\n", argv[0]);
    return 2;
  }
  const stashly::Result<std::vector<stashly::BundleInput>> entries = stashly::CollectTree(argv[1]);
  if (!entries) {
    std::fprintf(stderr, "pack_themes: %s\n", entries.error().message.c_str());
    return 1;
  }
  const std::string archive = stashly::PackBundle(*entries);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "pack_themes: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
