#pragma once

#include <string>
#include <string_view>

namespace ossimar {

/// `domain` in lower case with one trailing dot removed: the form that
/// the certificate's names are compared with.
std::string NormalizeDomain(std::string_view domain);

/// Whether the DNS name `pattern` of a certificate covers the normalised
/// `domain` as browsers match: the same name in any letter case, or a
/// leftmost label of exactly "*" standing for one whole label, followed
/// by at least two labels. A wildcard never covers the bare domain below
/// it nor a name with more labels.
bool DNSNameCovers(std::string_view pattern, std::string_view domain);

/// Whether `pattern` has a "*" that is not a whole leftmost label
/// ("w*.example.com", "*w.example.com") and would cover `domain` if such
/// partial wildcards counted. Browsers refuse them.
bool PartialWildcardCovers(std::string_view pattern, std::string_view domain);

/// Whether `pattern` is "*." followed by `domain`: a wildcard under the
/// domain that does not cover the domain itself.
bool WildcardBelow(std::string_view pattern, std::string_view domain);

}  // namespace ossimar
