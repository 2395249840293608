#include "status/diagnose.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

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

bool Alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// A label or a tag of RFC 8659: letters and digits, hyphens only inside.
bool IsLabel(std::string_view text) {
  if (text.empty() || !Alphanumeric(text.front()) ||
      !Alphanumeric(text.back())) {
    return false;
  }
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return Alphanumeric(c) || c == '-'; });
}

bool IsDomainName(std::string_view text) {
  for (std::size_t dot = text.find('.');; dot = text.find('.')) {
    if (!IsLabel(text.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

// The tag as a zone file writes it, when it is a tag at all; anything
// else comes from outside and is quoted like every other such text.
std::string CAATagText(const std::string& tag) {
  const bool plain = !tag.empty() && std::all_of(tag.begin(), tag.end(),
                                                 Alphanumeric);
  return plain ? tag : Quote(tag);
}

std::string CAARecordText(const DnsRecord& record) {
  return PlainOrQuoted(record.owner) + " CAA " +
         std::to_string(record.caa_flags) + " " + CAATagText(record.caa_tag) +
         " " + Quote(record.value);
}

std::string CAARecordsText(const std::vector<DnsRecord>& records) {
  std::vector<std::string> texts;
  for (const DnsRecord& record : records) texts.push_back(CAARecordText(record));
  return Joined(texts, "; ");
}

// An issue property's value (RFC 8659 section 4.2): the issuer domain
// name, possibly none, then parameters "tag=value" after semicolons.
struct IssueValue {
  std::string issuer;
  std::vector<std::pair<std::string, std::string>> parameters;
};

std::optional<IssueValue> ParseIssueValue(std::string_view value) {
  IssueValue parsed;
  const std::size_t semicolon = value.find(';');
  parsed.issuer = LowerASCII(Trimmed(value.substr(0, semicolon)));
  if (!parsed.issuer.empty() && !IsDomainName(parsed.issuer)) {
    return std::nullopt;
  }
  if (semicolon == std::string_view::npos) return parsed;
  std::string_view rest = value.substr(semicolon + 1);
  while (true) {
    const std::size_t next = rest.find(';');
    const std::string parameter = Trimmed(rest.substr(0, next));
    if (!parameter.empty()) {
      const std::size_t equals = parameter.find('=');
      if (equals == std::string::npos) return std::nullopt;
      const std::string tag = LowerASCII(Trimmed(parameter.substr(0, equals)));
      const std::string text = Trimmed(parameter.substr(equals + 1));
      const bool value_ok = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x21 && c <= 0x7e && c != ';';
      });
      if (!IsLabel(tag) || !value_ok) return std::nullopt;
      parsed.parameters.emplace_back(tag, text);
    }
    if (next == std::string_view::npos) return parsed;
    rest.remove_prefix(next + 1);
  }
}

// Whether the validationmethods list (RFC 8657) admits a method the
// service completes through the CNAME to its branded host.
bool AdmitsServiceMethod(const std::string& methods) {
  std::string_view rest = methods;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string method = Trimmed(rest.substr(0, comma));
    if (method == "http-01" || method == "tls-alpn-01") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// "2027-01-31".
std::string Day(std::chrono::system_clock::time_point time) {
  return RFC3339(time).substr(0, 10);
}

// "CN=portal.example (serial 1A2B, expires 2027-01-31)".
std::string Described(const CertificateFacts& facts) {
  return PlainOrQuotedNameLine(facts.subject) + " (serial " + facts.serial_hex +
         ", expires " + Day(facts.not_after) + ")";
}

}  // namespace

CAAJudgement JudgeCAA(const std::vector<DnsRecord>& caa,
                      const std::string& ca) {
  CAAJudgement judgement;
  bool restricted = false;
  bool any_account = false;
  std::vector<DnsRecord> named_accounts;
  // The whole set is read before any verdict: the order of the records in
  // an answer means nothing.
  for (const DnsRecord& record : caa) {
    const std::string tag = LowerASCII(record.caa_tag);
    if ((record.caa_flags & 0x80) != 0 && tag != "issue" &&
        tag != "issuewild" && tag != "iodef") {
      judgement.unknown_critical.push_back(record);
    }
    // For a name that is not a wildcard only "issue" properties count.
    if (tag != "issue") continue;
    restricted = true;
    // A value the CA cannot read grants nothing.
    const std::optional<IssueValue> value = ParseIssueValue(record.value);
    if (!value || value->issuer != ca) continue;
    bool methods_ok = true;
    bool account = false;
    for (const auto& [name, text] : value->parameters) {
      if (name == "validationmethods" && !AdmitsServiceMethod(text)) {
        methods_ok = false;
      }
      if (name == "accounturi") account = true;
    }
    if (!methods_ok) {
      judgement.other_methods.push_back(record);
    } else if (account) {
      named_accounts.push_back(record);
    } else {
      any_account = true;
    }
  }
  judgement.issue_allows =
      !restricted || any_account || !named_accounts.empty();
  if (!any_account) judgement.named_accounts = std::move(named_accounts);
  return judgement;
}

bool CAAAllows(const std::vector<DnsRecord>& caa, const std::string& ca) {
  return JudgeCAA(caa, ca).allows();
}

std::vector<Finding> DiagnoseDNS(const NameFacts& facts,
                                 const std::string& target, bool letsencrypt) {
  std::vector<Finding> findings;
  // Names from the fleet file and from DNS answers, as the findings show
  // them.
  const std::string name = PlainOrQuoted(facts.name);
  const std::string to = PlainOrQuoted(target);
  const std::string create = "create a CNAME record " + name + " \u2192 " + to;
  const bool reaches_target =
      facts.chain.size() > 1 &&
      std::find(facts.chain.begin() + 1, facts.chain.end(), target) !=
          facts.chain.end();
  if (reaches_target) {
    // What lies beyond the target is the service's business; a server
    // that answers only for the domain's zone cannot follow it anyway.
  } else if (!facts.failure.empty() && facts.broken) {
    findings.push_back(ErrorFinding(
        "dns-broken", name + " cannot be resolved (" + facts.failure +
                          "), by its visitors either: point the CNAME "
                          "record of " +
                          name + " at " + to +
                          " and make sure the DNS servers of its zone "
                          "answer for it"));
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
              "use a name below it (such as portal." +
              name + ") with a CNAME record to " + to +
              ", or your DNS provider's CNAME flattening (ALIAS or ANAME) "
              "to " +
              to));
    } else {
      findings.push_back(ErrorFinding("dns-addresses",
                               name + " has its own addresses (" + addresses +
                                   ") instead of a CNAME: replace them; " +
                                   create));
    }
  } else {
    std::vector<std::string> shown_chain;
    for (const std::string& link : facts.chain) {
      shown_chain.push_back(PlainOrQuoted(link));
    }
    findings.push_back(ErrorFinding(
        "dns-wrong-target",
        name + " is a CNAME to " + PlainOrQuoted(facts.chain.back()) + " (" +
            Joined(shown_chain, " \u2192 ") + "), not to " + to +
            ": point the CNAME record of " + name + " at " + to));
  }

  if (!letsencrypt) return findings;
  if (!facts.caa_failure.empty()) {
    findings.push_back(WarningFinding(
        "caa-unknown", "the CAA records that apply to " + name +
                           " could not be looked up (" + facts.caa_failure +
                           "): whether Let's Encrypt may issue for it is "
                           "not known"));
    return findings;
  }
  if (facts.caa.empty()) return findings;

  const CAAJudgement judgement = JudgeCAA(facts.caa, kLetsEncrypt);
  // The set belongs to the name that holds it: a CNAME at the name where
  // the climb stopped leads elsewhere, and a CNAME holds no other record.
  const std::string holder = PlainOrQuoted(facts.caa.front().owner);
  std::string set = "the CAA records of " + holder;
  if (facts.caa.front().owner != facts.caa_owner) {
    set += ", which apply to " + PlainOrQuoted(facts.caa_owner) +
           " through its CNAME,";
  }
  set += " (" + CAARecordsText(facts.caa) + ")";
  const std::string add = "add the record " + holder + " CAA 0 issue \"" +
                          kLetsEncrypt + "\"";
  if (!judgement.allows()) {
    std::vector<std::string> fixes;
    for (const DnsRecord& record : judgement.unknown_critical) {
      fixes.push_back("remove " + CAARecordText(record) +
                      " or clear its critical flag: a critical property "
                      "that Let's Encrypt does not know forbids issuance");
    }
    if (!judgement.issue_allows) {
      if (judgement.other_methods.empty()) {
        fixes.push_back(add);
      } else {
        fixes.push_back(
            "the service validates with http-01 or tls-alpn-01 through the "
            "CNAME, which the validationmethods of " +
            CAARecordsText(judgement.other_methods) + " leave out: " + add);
      }
    }
    findings.push_back(ErrorFinding(
        "caa-forbids-letsencrypt",
        set + " do not allow Let's Encrypt to issue for " + name + ": " +
            Joined(fixes, "; ")));
  } else if (!judgement.named_accounts.empty()) {
    findings.push_back(WarningFinding(
        "caa-accounturi",
        set + " let Let's Encrypt issue for " + name +
            " only to the ACME account named by accounturi in " +
            CAARecordsText(judgement.named_accounts) +
            ": the service requests its certificates with its own account, "
            "so only that one may be named there; otherwise " + add));
  }
  return findings;
}

std::vector<Finding> DiagnoseServed(const std::string& domain,
                                    const ProbeResult& probe,
                                    const ExpectedCertificate* expected,
                                    const ExpiryPolicy& policy,
                                    std::chrono::system_clock::time_point now,
                                    bool fleet) {
  std::vector<Finding> findings;
  const std::string cname = PlainOrQuoted(domain);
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
    // A client error (the service answers 404 for a domain it does not
    // know) or a server error means visitors get no page; a redirect or
    // another answer may still be meant.
    const bool failed = probe.status >= 400 && probe.status <= 599;
    findings.push_back(
        {failed ? Finding::Severity::kError : Finding::Severity::kWarning,
         "served-status",
         "the branded endpoint answered " + std::to_string(probe.status) +
             " for " + cname + " (expected 200)"});
  }
  if (expected != nullptr && probe.leaf &&
      !IsCertificate(*probe.leaf, expected->facts.sha256_hex)) {
    findings.push_back(ErrorFinding(
        "served-not-uploaded",
        cname + " serves " + Described(*probe.leaf) +
            ", not the certificate in " + PlainOrQuotedPath(expected->file) + ", " +
            Described(expected->facts) + ": run ossimar " +
            (fleet ? "sync" : "set") + " to upload it"));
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
