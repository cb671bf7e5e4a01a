#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace stashly {

// Decoded name/value pairs of a form or a query string, in the order they were sent,
// duplicates kept.
class Params {
 public:
  using Entry = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value) {
    entries_.emplace_back(std::move(name), std::move(value));
  }
  // The first value sent under `name`, or nullptr when there is none. The pointer is valid
  // until the next Add.
  const std::string* Get(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// Reads an application/x-www-form-urlencoded body: pairs separated by "&", name and value
// separated by the first "=", "+" as a space and %XX as a byte. A pair without "=" has an
// empty value and empty pairs are skipped. A malformed percent-escape anywhere makes the whole
// body an Error. Other bytes, even ones a browser would have escaped, are taken as they are.
// The whole body is in memory, so the caller bounds its size.
Result<Params> ParseUrlEncoded(std::string_view body);

// Reads a URL's query (the part after "?", without it) by the same rules, except that a pair
// with a malformed percent-escape is skipped instead of failing the whole query.
Params ParseQuery(std::string_view query);

}  // namespace stashly
