#include "check/names.h"

#include <utility>

#include "util/text.h"

namespace ossimar {
namespace {

// The first label and the rest after its dot; no rest when there is no dot.
std::pair<std::string_view, std::string_view> SplitFirst(
    std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// A label glob with a single "*" matching any characters, at least one.
bool GlobLabel(std::string_view glob, std::string_view label) {
  const std::size_t star = glob.find('*');
  if (star == std::string_view::npos ||
      glob.find('*', star + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view prefix = glob.substr(0, star);
  const std::string_view suffix = glob.substr(star + 1);
  return label.size() > prefix.size() + suffix.size() &&
         EqualsIgnoringASCIICase(label.substr(0, prefix.size()), prefix) &&
         EqualsIgnoringASCIICase(label.substr(label.size() - suffix.size()), suffix);
}

}  // namespace

std::string NormalizeDomain(std::string_view domain) {
  std::string normal(domain);
  if (normal.ends_with('.')) normal.pop_back();
  return LowerASCII(std::move(normal));
}

bool DNSNameCovers(std::string_view pattern, std::string_view domain) {
  if (domain.empty()) return false;
  if (!pattern.starts_with("*.")) {
    return pattern.find('*') == std::string_view::npos &&
           EqualsIgnoringASCIICase(pattern, domain);
  }
  const std::string_view base = pattern.substr(2);
  // "*.com" would cover a whole top-level domain.
  if (base.find('.') == std::string_view::npos ||
      base.find('*') != std::string_view::npos || base.starts_with('.') ||
      base.ends_with('.')) {
    return false;
  }
  const auto [first, rest] = SplitFirst(domain);
  return !first.empty() && !rest.empty() && EqualsIgnoringASCIICase(rest, base);
}

bool PartialWildcardCovers(std::string_view pattern, std::string_view domain) {
  const auto [glob, base] = SplitFirst(pattern);
  if (glob == "*" || glob.find('*') == std::string_view::npos ||
      base.find('*') != std::string_view::npos) {
    return false;
  }
  const auto [label, rest] = SplitFirst(domain);
  return !rest.empty() && EqualsIgnoringASCIICase(rest, base) && GlobLabel(glob, label);
}

bool WildcardBelow(std::string_view pattern, std::string_view domain) {
  return pattern.starts_with("*.") && EqualsIgnoringASCIICase(pattern.substr(2), domain);
}

}  // namespace ossimar
