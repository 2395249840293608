// Checks that the leaf's names cover the domain, and why they do not.

#include <string>
#include <vector>

#include "check/checker.h"
#include "check/names.h"
#include "names/domain_name.h"
#include "names/idna.h"
#include "x509/certificate_names.h"

namespace ossimar {
namespace {

constexpr std::size_t kNamesShown = 5;

}  // namespace

void Checker::CheckNames() {
  X509* leaf = Leaf();
  const std::string shown = PlainOrQuoted(domain_);
  if (HasNonASCII(domain_)) {
    const Result<std::string> labels = ToALabels(domain_);
    if (labels) {
      Error("name-idn", "the domain " + shown + " is not ASCII; give -cname " +
                            PlainOrQuoted(*labels) +
                            ", its A-label (IDNA) form, as DNS and "
                            "certificates hold it");
    } else {
      Error("name-idn", "the domain " + shown +
                            " is not ASCII and has no A-label (IDNA) form (" +
                            labels.error().message() +
                            "); give the domain as DNS holds it");
    }
    return;
  }
  const std::string domain = NormalizeDomain(domain_);
  const std::vector<std::string> names = DNSNames(leaf);
  for (const std::string& name : names) {
    if (DNSNameCovers(name, domain)) return;
  }

  std::string listed;
  for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
    listed += (i == 0 ? "" : ", ") + PlainOrQuoted(names[i]);
  }
  if (names.size() > kNamesShown) {
    listed += " and " + std::to_string(names.size() - kNamesShown) + " more";
  }
  std::string text = Label(leaf) + " does not cover " + shown;
  text += names.empty() ? " (it has no DNS names in its subjectAltName)"
                        : " (its DNS names: " + listed + ")";

  std::string hint;
  const std::string common_name = CommonName(leaf);
  for (const std::string& name : names) {
    if (PartialWildcardCovers(name, domain)) {
      hint = "only the partial wildcard " + PlainOrQuoted(name) +
             " would match, and browsers refuse partial wildcards";
    } else if (hint.empty() && WildcardBelow(name, domain)) {
      hint = PlainOrQuoted(name) + " covers the names below " + shown +
             ", not " + shown + " itself";
    } else if (hint.empty() && name.starts_with("*.") &&
               domain.ends_with("." + NormalizeDomain(name.substr(2)))) {
      hint = PlainOrQuoted(name) + " covers one label only";
    }
  }
  if (!common_name.empty() && DNSNameCovers(common_name, domain)) {
    hint =
        "only its Common Name matches, and browsers ignore the Common "
        "Name";
  }
  if (!hint.empty()) text += "; " + hint;
  Error("name-mismatch", text + ": get a certificate with " + shown +
                             " among its DNS names (subjectAltName)");
}

}  // namespace ossimar
