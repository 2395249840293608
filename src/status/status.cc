#include "status/status.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "findings/json_lines.h"
#include "input/files.h"
#include "probe/served_json.h"
#include "revocation/revocation.h"
#include "service/sign_in.h"
#include "status/diagnose.h"
#include "util/boxed.h"
#include "util/text.h"
#include "x509/first_certificate.h"

namespace ossimar {

namespace {

// DNS compares names in lower case and without the root's dot.
std::string DNSName(std::string name) {
  if (name.ends_with('.')) name.pop_back();
  return LowerASCII(std::move(name));
}

// The certificate the admin holds for `target`, or the finding that says
// why it cannot be read.
std::optional<ExpectedCertificate> ReadExpected(const StatusTarget& target,
                                                std::vector<Finding>& findings,
                                                std::vector<std::string>* chain) {
  Result<std::string> pem = getFileData(target.cert_file);
  if (!pem) {
    findings.push_back({Finding::Severity::kError, "file-unreadable",
                        "cannot read the certificate file of " +
                            PlainOrQuoted(target.cname) + ": " +
                            PlainOrQuoted(pem.error().message())});
    return std::nullopt;
  }
  Result<ParsedCertificate> first = FirstCertificate(*pem);
  if (!first) {
    findings.push_back(
        {Finding::Severity::kError, "file-unreadable",
         "the certificate file " + PlainOrQuotedPath(target.cert_file) + " of " +
             PlainOrQuoted(target.cname) + " holds no readable certificate (" +
             first.error().message() + "): run ossimar check on it"});
    return std::nullopt;
  }
  ExpectedCertificate expected{
      target.cert_file, DescribeCertificate(first->cert.get(), first->der)};
  // The report names the file's certificate by its subject, serial and
  // end, and compares it by digest: its issuer and names are not kept.
  std::string().swap(expected.facts.issuer);
  std::vector<std::string>().swap(expected.facts.dns_names);
  // The rest of the file is only looked at to find the issuer of a
  // certificate that names revocation lists.
  if (chain != nullptr && MayNameDistributionPoints(first->der)) {
    *chain = CertificatesDER(*pem);
    expected.listed_der = std::move(first->der);
  }
  return expected;
}

// Looks the served leaves and the files' first certificates up in their
// revocation lists, all in one round of fetches.
void CheckServedAndFiles(
    HTTPClient& client, std::vector<ProbeResult>& served,
    const std::vector<std::optional<ExpectedCertificate>>& expected,
    const std::vector<std::vector<std::string>>& chains,
    std::vector<Boxed<RevocationVerdict>>& file_revocation,
    std::vector<std::vector<Finding>>& found, int parallel,
    std::chrono::system_clock::time_point now, KeptRevocationLists& kept) {
  std::vector<const RevocationSubject*> subjects;
  std::vector<Boxed<RevocationSubject>> files(served.size());
  for (std::size_t i = 0; i < served.size(); ++i) {
    if (served[i].revocation_subject) {
      subjects.push_back(&*served[i].revocation_subject);
    }
    if (!expected[i] || expected[i]->listed_der.empty()) continue;
    // The file's chain may lack the issuer that the endpoint presents.
    std::vector<std::string> others = chains[i];
    if (served[i].revocation_subject && served[i].revocation_subject->issuer_der) {
      others.push_back(*served[i].revocation_subject->issuer_der);
    }
    files[i] = RevocationSubjectOf(expected[i]->listed_der, others, nullptr);
    if (files[i]) subjects.push_back(&*files[i]);
  }
  if (subjects.empty()) return;
  std::vector<RevocationVerdict> verdicts =
      CheckRevocation(client, subjects, parallel, now, kept);
  std::size_t next = 0;
  for (std::size_t i = 0; i < served.size(); ++i) {
    if (served[i].revocation_subject) {
      served[i].revocation = verdicts[next++];
      for (Finding& finding : RevocationFindings(
               *served[i].revocation, *served[i].revocation_subject,
               "the served certificate", "served-revoked",
               "upload a reissued certificate, or run ossimar sync")) {
        found[i].push_back(std::move(finding));
      }
    }
    if (!files[i]) continue;
    file_revocation[i] = verdicts[next++];
    const bool served_is_file =
        served[i].leaf &&
        IsCertificate(*served[i].leaf, expected[i]->facts.sha256_hex);
    // The same certificate has one answer, whichever issuer came with it.
    if (served_is_file && served[i].revocation) {
      file_revocation[i] = *served[i].revocation;
    }
    // When the file's certificate is the one served, its lists have been
    // heard once already: only a revocation is worth saying again.
    if (served_is_file &&
        file_revocation[i]->state != RevocationVerdict::State::kRevoked) {
      continue;
    }
    for (Finding& finding : RevocationFindings(
             *file_revocation[i], *files[i],
             "the certificate in " + PlainOrQuotedPath(expected[i]->file),
             "file-revoked",
             "reissue it; uploading it would serve a revoked certificate")) {
      found[i].push_back(std::move(finding));
    }
  }
}

// The DNS facts, handed from the look-up's thread to the reports in the
// order of the names. The look-up waits while it is `ahead` names ahead of
// the reports, so that a fleet's worth of facts is never held.
class FactsInTurn {
 public:
  explicit FactsInTurn(std::size_t ahead) : ahead_(ahead) {}

  // Nothing is taken until every name has been looked up.
  void Unbounded() { ahead_ = static_cast<std::size_t>(-1); }

  // False once the reports want no more.
  bool Put(std::vector<NameFacts> facts, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [&] { return ready_.size() < ahead_; }) ||
        stop.stop_requested()) {
      return false;
    }
    for (NameFacts& one : facts) ready_.push_back(std::move(one));
    changed_.notify_all();
    return true;
  }

  // The look-up is over, whether or not it reached every name.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // The next name's facts, once they are in.
  NameFacts Take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || closed_; });
    NameFacts next;
    if (ready_.empty()) {
      next.failure = "the look-up ended before this name";
      return next;
    }
    next = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return next;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<NameFacts> ready_;
  std::size_t ahead_;
  bool closed_ = false;
};

std::string Count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Summary(const DomainReport& report, const std::string& target) {
  std::size_t errors = 0;
  for (const Finding& finding : report.findings) {
    if (finding.severity == Finding::Severity::kError) ++errors;
  }
  const std::size_t warnings = report.findings.size() - errors;
  if (!report.findings.empty()) {
    return PlainOrQuoted(report.target.cname) + ": " +
           Count(errors, "error", "errors") + ", " +
           Count(warnings, "warning", "warnings");
  }
  std::string text = PlainOrQuoted(report.target.cname) +
                     ": healthy, CNAME to " + PlainOrQuoted(target);
  if (report.served && report.served->leaf) {
    text += ", certificate valid until " +
            RFC3339(report.served->leaf->not_after).substr(0, 10);
  }
  return text;
}

void WriteText(const DomainReport& report, const std::string& target,
               bool fleet, std::ostream& out) {
  const char* indent = fleet ? "  " : "";
  if (fleet) {
    out << PlainOrQuoted(report.target.cname) << " (tenant "
        << PlainOrQuoted(report.target.tenant_id) << ")\n";
  }
  for (const Finding& finding : report.findings) {
    out << indent << SeverityName(finding.severity) << '[' << finding.code
        << "]: " << finding.message << '\n';
  }
  out << indent << Summary(report, target) << '\n';
}

void WriteJSON(const DomainReport& report, const std::string& target,
               bool fleet, std::chrono::system_clock::time_point now,
               std::ostream& out) {
  JsonLine line;
  line.BeginObject();
  line.Key("cname").String(report.target.cname);
  if (fleet) line.Key("tenant_id").String(report.target.tenant_id);
  line.Key("ok").Bool(!HasError(report.findings));
  line.Key("target").String(target);
  line.Key("dns").BeginObject();
  line.Key("chain").Strings(report.dns.chain);
  line.Key("addresses").Strings(report.dns.addresses);
  line.EndObject();
  line.Key("served");
  WriteServed(line, report.served ? &*report.served : nullptr,
              report.matches_file, now);
  line.Key("findings").Findings(report.findings);
  line.EndObject();
  out << line.text() << '\n';
}

}  // namespace

Result<bool> reportStatus(HTTPClient& client, Resolver& resolver,
                          Resolver* outside, const std::string& user, const std::string& host_url,
                          const std::vector<StatusTarget>& targets,
                          const StatusOptions& options,
                          std::chrono::system_clock::time_point now,
                          std::ostream& out) {
  Result<std::string> server_url =
      getHostURLBasedOnLogin(client, host_url, user, OutsideText::kQuoted);
  if (!server_url) return Fail(std::move(server_url.error()));
  const std::string branded_host = BrandedHost(*server_url);
  const std::string target = DNSName(CnameTarget(branded_host));

  std::vector<std::string> cnames;
  std::vector<bool> want_caa;
  for (const StatusTarget& one : targets) {
    cnames.push_back(one.cname);
    want_caa.push_back(one.letsencrypt);
  }
  const std::size_t at_once = DomainsAtOnce(options.parallel);

  // DNS is asked on a thread of its own while the endpoints are probed,
  // so that neither waits for the other; the resolvers serve nothing else
  // meanwhile. When no thread can be started, one comes after the other.
  FactsInTurn dns(2 * at_once);
  const auto look_up = [&](std::stop_token stop) {
    // DNS names are compared in lower case, without the root's dot: the
    // look-up asks and reports them so.
    LookUpNames(resolver, outside, cnames, want_caa, options.parallel,
                [&](std::size_t, std::vector<NameFacts> facts) {
                  return dns.Put(std::move(facts), stop);
                });
    dns.Close();
  };
  std::optional<std::jthread> asking;
  try {
    asking.emplace(look_up);
  } catch (const std::system_error&) {
    dns.Unbounded();
    look_up(std::stop_token());
  }
  // Whether the endpoint serves a trusted certificate is the question
  // asked, so trust is judged also when the service requests skip it.
  BrandedEndpointProber prober(client, branded_host, /*insecure=*/false,
                               options.parallel, options.probe_limits,
                               /*want_revocation=*/true);

  // The fleet is looked at a part at a time, and each domain's report
  // made, written and dropped in turn: what is learned of a fleet is
  // never held at once.
  KeptRevocationLists lists;
  bool healthy = true;
  std::size_t with_errors = 0;
  std::size_t with_warnings = 0;
  for (std::size_t begin = 0; begin < targets.size(); begin += at_once) {
    const std::size_t end = std::min(begin + at_once, targets.size());
    const std::size_t count = end - begin;
    std::vector<std::vector<Finding>> file_findings(count);
    std::vector<std::optional<ExpectedCertificate>> expected(count);
    std::vector<std::vector<std::string>> chains(count);
    for (std::size_t i = 0; i < count; ++i) {
      const StatusTarget& one = targets[begin + i];
      if (!one.cert_file.empty()) {
        expected[i] = ReadExpected(one, file_findings[i],
                                   options.revocation ? &chains[i] : nullptr);
      }
    }
    std::vector<ProbeResult> served = prober.Probe(
        std::vector<std::string>(cnames.begin() + begin, cnames.begin() + end),
        now);
    std::vector<std::vector<Finding>> revocation(count);
    std::vector<Boxed<RevocationVerdict>> file_revocation(count);
    if (options.revocation) {
      CheckServedAndFiles(client, served, expected, chains, file_revocation,
                          revocation, options.parallel, now, lists);
    }
    chains.clear();

    for (std::size_t i = 0; i < count; ++i) {
      DomainReport report;
      report.target = targets[begin + i];
      report.findings = std::move(file_findings[i]);
      if (file_revocation[i]) report.file_revocation = *file_revocation[i];
      report.dns = dns.Take();
      for (Finding& finding :
           DiagnoseDNS(report.dns, target, report.target.letsencrypt)) {
        report.findings.push_back(std::move(finding));
      }
      const ExpectedCertificate* file = expected[i] ? &*expected[i] : nullptr;
      for (Finding& finding :
           DiagnoseServed(report.target.cname, served[i], file, options.expiry,
                          now, options.fleet)) {
        report.findings.push_back(std::move(finding));
      }
      for (Finding& finding : revocation[i]) {
        report.findings.push_back(std::move(finding));
      }
      if (file != nullptr) report.file_not_after = file->facts.not_after;
      if (file != nullptr && served[i].leaf) {
        report.matches_file =
            IsCertificate(*served[i].leaf, file->facts.sha256_hex);
      }
      report.served = std::move(served[i]);
      expected[i].reset();

      if (HasError(report.findings)) {
        healthy = false;
        ++with_errors;
      } else if (!report.findings.empty()) {
        ++with_warnings;
      }
      if (options.observe) options.observe(report);
      if (options.json && !options.silent) {
        WriteJSON(report, target, options.fleet, now, out);
      } else if (!options.silent) {
        if (options.fleet && begin + i > 0) out << '\n';
        WriteText(report, target, options.fleet, out);
      }
    }
  }
  asking.reset();  // joins it
  if (options.fleet && !options.json && !options.silent) {
    out << '\n'
        << Count(targets.size(), "domain", "domains") << ": "
        << targets.size() - with_errors - with_warnings << " healthy, "
        << with_warnings << " with warnings, " << with_errors
        << " with errors\n";
  }
  out << std::flush;
  return healthy;
}

}  // namespace ossimar
