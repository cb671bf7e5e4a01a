/*
 * Compiles each registered pattern into tokens and answers lookups by walking them against a path,
 * in a linear scan of routes_. Find goes through findRoute to match, then tries once more with the
 * trailing slash flipped. A found Lookup points into routes_, so a later Handle, which may move
 * the vector's elements, would leave it dangling. CleanForwardedPrefix stands apart and shares no
 * state with the table.
 */
#include "http/router.h"

#include <cctype>

namespace stashly {

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler,
                    Dispatch dispatch) {
  Route route{.method = std::string(method),
              .pattern = std::string(pattern),
              .tokens = {},
              .handler = std::move(handler),
              .dispatch = dispatch};
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    // A marker counts only right after a slash, so "/a:b" stays one literal.
    if ((c == ':' || c == '*') && i > 0 && pattern[i - 1] == '/') {
      size_t end = pattern.find('/', i);
      if (end == std::string_view::npos) end = pattern.size();
      const Token::Kind kind = c == ':' ? Token::Kind::kParam : Token::Kind::kCatchAll;
      if (kind == Token::Kind::kCatchAll) {
        // The catch-all takes the slash before it too: "/assets/*filepath" gives "/x.js".
        route.tokens.back().text.pop_back();
        if (route.tokens.back().text.empty()) route.tokens.pop_back();
      }
      route.tokens.push_back({kind, std::string(pattern.substr(i + 1, end - i - 1))});
      i = end;
      continue;
    }
    // The check above failed at i, so this scan takes at least one character and the outer loop
    // always advances.
    size_t end = i;
    while (end < pattern.size() &&
           !((pattern[end] == ':' || pattern[end] == '*') && end > 0 && pattern[end - 1] == '/')) {
      ++end;
    }
    route.tokens.push_back({Token::Kind::kLiteral, std::string(pattern.substr(i, end - i))});
    i = end;
  }
  routes_.push_back(std::move(route));
}

bool Router::match(const Route& route, std::string_view path, Params* params) {
  size_t pos = 0;
  for (const Token& token : route.tokens) {
    switch (token.kind) {
      case Token::Kind::kLiteral:
        // pos never exceeds path.size() here, which substr needs to avoid throwing; a path that is
        // too short gives a shorter piece and fails the comparison.
        if (path.substr(pos, token.text.size()) != token.text) return false;
        pos += token.text.size();
        break;
      case Token::Kind::kParam: {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        if (end == pos) return false;
        params->Add(token.text, std::string(path.substr(pos, end - pos)));
        pos = end;
        break;
      }
      case Token::Kind::kCatchAll:
        if (pos >= path.size() || path[pos] != '/') return false;
        params->Add(token.text, std::string(path.substr(pos)));
        pos = path.size();
        break;
    }
  }
  // Leftover text is a mismatch: "/upload/:id" on "/upload/a/b" stops after "a".
  return pos == path.size();
}

const Router::Route* Router::findRoute(std::string_view method, std::string_view path,
                                       Params* params) const {
  for (const Route& route : routes_) {
    if (route.method != method) continue;
    // Fresh for each route, because match may add parameters before it fails: "/x/:id/edit" on
    // "/x/7/view" has already stored id=7.
    Params found;
    if (match(route, path, &found)) {
      *params = std::move(found);
      return &route;
    }
  }
  return nullptr;
}

Router::Lookup Router::Find(std::string_view method, std::string_view path) const {
  Lookup lookup;
  if (const Route* route = findRoute(method, path, &lookup.params)) {
    lookup.kind = Lookup::Kind::kFound;
    lookup.handler = &route->handler;
    lookup.dispatch = route->dispatch;
    lookup.pattern = route->pattern;
    return lookup;
  }
  std::string other;
  // The size check keeps "/" from becoming an empty path; it is retried as "//" instead.
  if (path.size() > 1 && path.back() == '/') {
    other = path.substr(0, path.size() - 1);
  } else {
    other = std::string(path) + "/";
  }
  Params ignored;
  if (findRoute(method, other, &ignored) != nullptr) {
    lookup.kind = Lookup::Kind::kRedirect;
    lookup.redirect_path = std::move(other);
  }
  return lookup;
}

std::string CleanForwardedPrefix(std::string_view header) {
  std::string safe;
  for (const char c : header) {
    // The cast matters because std::isalnum is undefined for negative char values. Filtering comes
    // before splitting, so a ".." that appears only once other characters are dropped is still
    // resolved below.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '.') {
      safe.push_back(c);
    }
  }
  // Resolve the elements as a rooted path; "." and ".." never survive, so the prefix cannot climb.
  std::vector<std::string_view> elements;
  size_t pos = 0;
  while (pos <= safe.size()) {
    size_t end = safe.find('/', pos);
    if (end == std::string::npos) end = safe.size();
    const std::string_view element = std::string_view(safe).substr(pos, end - pos);
    if (element == "..") {
      // At the root ".." does nothing: "/a/../../.." pushes "a", pops it and ignores the rest,
      // giving "".
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    pos = end + 1;
  }
  std::string prefix;
  for (const std::string_view element : elements) {
    prefix += '/';
    prefix += element;
  }
  return prefix;
}

}  // namespace stashly
