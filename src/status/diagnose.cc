#include "status/diagnose.h"

#include <algorithm>

#include "expiry/expiry.h"
#include "util/text.h"

namespace ossimar {

namespace {

constexpr char kLetsEncrypt[] = "letsencrypt.org";

Finding ErrorFinding(std::string code, std::string message) {
  return {Finding::Severity::kError, std::move(code), std::move(message)};
}

Finding WarningFinding(std::string code, std::string message) {
  return {Finding::Severity::kWarning, std::move(code), std::move(message)};
}

std::string Joined(const std::vector<std::string>& parts,
                   std::string_view separator) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

std::string CAARecordText(const DnsRecord& record) {
  return record.owner + " CAA " + std::to_string(record.caa_flags) + " " +
         record.caa_tag + " " + Quote(record.value);
}

// "2027-01-31".
std::string Day(std::chrono::system_clock::time_point time) {
  return RFC3339(time).substr(0, 10);
}

// "CN=portal.example (serial 1A2B, expires 2027-01-31)".
std::string Described(const CertificateFacts& facts) {
  return facts.subject + " (serial " + facts.serial_hex + ", expires " +
         Day(facts.not_after) + ")";
}

}  // namespace

bool CAAAllows(const std::vector<DnsRecord>& caa, const std::string& ca) {
  bool restricted = false;
  for (const DnsRecord& record : caa) {
    const std::string tag = Lower(record.caa_tag);
    // A critical property that a CA does not understand forbids issuance
    // altogether.
    if ((record.caa_flags & 0x80) != 0 && tag != "issue" &&
        tag != "issuewild" && tag != "iodef") {
      return false;
    }
    // For a name that is not a wildcard only "issue" properties count.
    if (tag != "issue") continue;
    restricted = true;
    const std::string value = record.value;
    const std::string issuer =
        Lower(Trimmed(std::string_view(value).substr(0, value.find(';'))));
    if (issuer == ca) return true;
  }
  return !restricted;
}

std::vector<Finding> DiagnoseDNS(const NameFacts& facts,
                                 const std::string& target, bool letsencrypt) {
  std::vector<Finding> findings;
  const std::string& name = facts.name;
  const std::string create =
      "create a CNAME record " + name + " \u2192 " + target;
  const bool reaches_target =
      facts.chain.size() > 1 &&
      std::find(facts.chain.begin() + 1, facts.chain.end(), target) !=
          facts.chain.end();
  if (reaches_target) {
    // What lies beyond the target is the service's business; a server
    // that answers only for the domain's zone cannot follow it anyway.
  } else if (!facts.failure.empty()) {
    findings.push_back(WarningFinding(
        "dns-failed", "the DNS lookup of " + name + " failed: " +
                          facts.failure + "; its records were not checked"));
  } else if (facts.missing) {
    findings.push_back(
        ErrorFinding("dns-missing", name + " has no CNAME, A or AAAA record: " +
                                 create));
  } else if (facts.chain.size() <= 1) {
    const std::string addresses = Joined(facts.addresses, ", ");
    if (facts.apex) {
      findings.push_back(ErrorFinding(
          "dns-addresses",
          name + " has its own addresses (" + addresses +
              ") instead of a CNAME, and as a zone apex it cannot hold one: "
              "use a name below it (such as portal." + name +
              ") with a CNAME record to " + target +
              ", or your DNS provider's CNAME flattening (ALIAS or ANAME) "
              "to " + target));
    } else {
      findings.push_back(ErrorFinding("dns-addresses",
                               name + " has its own addresses (" + addresses +
                                   ") instead of a CNAME: replace them; " +
                                   create));
    }
  } else {
    findings.push_back(ErrorFinding(
        "dns-wrong-target",
        name + " is a CNAME to " + facts.chain.back() + " (" +
            Joined(facts.chain, " \u2192 ") + "), not to " + target +
            ": point the CNAME record of " + name + " at " + target));
  }

  if (letsencrypt && !facts.caa.empty() &&
      !CAAAllows(facts.caa, kLetsEncrypt)) {
    std::vector<std::string> records;
    for (const DnsRecord& record : facts.caa) {
      records.push_back(CAARecordText(record));
    }
    findings.push_back(ErrorFinding(
        "caa-forbids-letsencrypt",
        "the CAA records of " + facts.caa_owner + " (" +
            Joined(records, "; ") +
            ") do not allow Let's Encrypt to issue for " + name +
            ": add the record " + facts.caa_owner + " CAA 0 issue \"" +
            kLetsEncrypt + "\""));
  }
  return findings;
}

std::vector<Finding> DiagnoseServed(
    const std::string& cname, const ProbeResult& probe,
    const ExpectedCertificate* expected, const ExpiryPolicy& policy,
    std::chrono::system_clock::time_point now) {
  std::vector<Finding> findings;
  if (!probe.unreachable.empty()) {
    findings.push_back(ErrorFinding("served-unreachable",
                             "the branded endpoint did not answer for " +
                                 cname + ": " + probe.unreachable));
    return findings;
  }
  const bool expired = probe.leaf && now >= probe.leaf->not_after;
  // An expired leaf is reported as such below, not twice.
  if (!probe.untrusted.empty() &&
      !(expired && probe.untrusted == "certificate has expired")) {
    findings.push_back(ErrorFinding("served-untrusted",
                             "the certificate served for " + cname +
                                 " is not trusted: " + probe.untrusted));
  }
  if (probe.status != 200) {
    findings.push_back(WarningFinding(
        "served-status", "the branded endpoint answered " +
                             std::to_string(probe.status) + " for " + cname +
                             " (expected 200)"));
  }
  if (expected != nullptr && probe.leaf &&
      probe.leaf->der != expected->facts.der) {
    findings.push_back(ErrorFinding(
        "served-not-uploaded",
        cname + " serves " + Described(*probe.leaf) +
            ", not the certificate in " + expected->file + ", " +
            Described(expected->facts) + ": run ossimar set to upload it"));
  }
  if (probe.leaf) {
    const CertificateFacts& leaf = *probe.leaf;
    const std::string date = Day(leaf.not_after);
    const auto left =
        std::chrono::floor<std::chrono::seconds>(leaf.not_after - now);
    switch (JudgeExpiry(policy, leaf.not_before, leaf.not_after, now)) {
      case ExpiryLevel::kExpired:
        findings.push_back(ErrorFinding(
            "served-expired", "the certificate served for " + cname +
                                  " expired on " + date + " (" +
                                  SpanText(-left) +
                                  " ago): renew it and upload it"));
        break;
      case ExpiryLevel::kError:
        findings.push_back(ErrorFinding(
            "served-expiring", "the certificate served for " + cname +
                                   " expires on " + date + ", in " +
                                   SpanText(left) +
                                   ": renew it and upload it now"));
        break;
      case ExpiryLevel::kWarning:
        findings.push_back(WarningFinding(
            "served-expiring", "the certificate served for " + cname +
                                   " expires on " + date + ", in " +
                                   SpanText(left) +
                                   ": renew it and upload it"));
        break;
      case ExpiryLevel::kFine:
        break;
    }
  }
  return findings;
}

}  // namespace ossimar
