#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "utils/result.h"

namespace stashly {

// One entry to pack: a directory, or a file with its bytes.
struct BundleInput {
  std::string path;  // relative, slash-separated
  bool directory = false;
  std::string data;
};

// The archive (themes/bundle_format.h) holding `entries`, which must already be in walk order.
std::string PackBundle(const std::vector<BundleInput>& entries);

// Every directory and regular file under `root`, in walk order, with the files' bytes. Symbolic
// links are followed; anything else is skipped. An Error names what could not be read.
Result<std::vector<BundleInput>> CollectTree(const std::filesystem::path& root);

}  // namespace stashly
