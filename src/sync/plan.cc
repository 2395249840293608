#include "sync/plan.h"

#include <utility>

#include "check/check.h"
#include "util/text.h"
#include "x509/certificate_facts.h"
#include "x509/first_certificate.h"

namespace ossimar {
namespace {

constexpr char kCheckFailed[] = "check-failed";
constexpr char kFileUnreadable[] = "file-unreadable";

bool Readable(const InputFile& file) {
  return file.state == InputFile::State::kRead;
}

// check names a file it cannot use at the start of its message.
bool IsAbout(const Finding& finding, const InputFile& file) {
  return !Readable(file) &&
         finding.message.starts_with(PlainOrQuotedPath(file.name) + ": ");
}

}  // namespace

std::string_view ActionName(SyncAction action) {
  switch (action) {
    case SyncAction::kUnchanged:
      return "unchanged";
    case SyncAction::kUpload:
      return "upload";
    case SyncAction::kRequest:
      return "request";
    case SyncAction::kNone:
      break;
  }
  return "none";
}

TenantFiles ReadTenantFiles(const FleetTenant& tenant, X509_STORE* roots,
                            std::chrono::system_clock::time_point now) {
  InputFile cert = ReadInputFile(tenant.cert);
  InputFile key = ReadInputFile(tenant.key);
  TenantFiles files;
  files.findings = CheckCertificateFiles(tenant.cname, cert, &key, roots, now);
  // sync reports why a tenant was stopped in two codes of its own; check's
  // finer codes stay on the warnings, which stop nothing.
  for (Finding& finding : files.findings) {
    if (finding.severity != Finding::Severity::kError) continue;
    finding.code = IsAbout(finding, cert) || IsAbout(finding, key)
                       ? kFileUnreadable
                       : kCheckFailed;
  }
  // A certificate is no secret; the key stays in wiped memory.
  files.certificate.assign(cert.data.data(), cert.data.size());
  files.key = std::move(key.data);
  if (HasError(files.findings)) return files;
  Result<std::string> leaf = FirstCertificateDER(files.certificate);
  if (!leaf) {
    files.findings.push_back(
        {Finding::Severity::kError, kCheckFailed,
         PlainOrQuotedPath(tenant.cert) + ": " + leaf.error().message()});
    return files;
  }
  files.leaf_der = std::move(*leaf);
  files.leaf_sha256 = SHA256Hex(files.leaf_der);
  return files;
}

void ForgetTexts(TenantFiles& files, bool keep_leaf) {
  // Swapped out, as moving an empty string in keeps the old block; the
  // key's is wiped as it is freed.
  std::string().swap(files.certificate);
  SecretString().swap(files.key);
  if (!keep_leaf) std::string().swap(files.leaf_der);
}

bool ServesLeaf(const ProbeResult& probe, const std::string& leaf_sha256) {
  return probe.unreachable.empty() && probe.leaf &&
         IsCertificate(*probe.leaf, leaf_sha256);
}

bool ServesTrustedCertificate(const ProbeResult& probe,
                              std::chrono::system_clock::time_point now) {
  return probe.unreachable.empty() && probe.leaf && probe.untrusted.empty() &&
         probe.leaf->not_before <= now && now < probe.leaf->not_after;
}

SyncAction PlanTenant(const FleetTenant& tenant, const ProbeResult& probe,
                      const TenantFiles& files,
                      std::chrono::system_clock::time_point now) {
  if (tenant.letsencrypt) {
    return ServesTrustedCertificate(probe, now) ? SyncAction::kUnchanged
                                                : SyncAction::kRequest;
  }
  if (HasError(files.findings)) return SyncAction::kNone;
  return ServesLeaf(probe, files.leaf_sha256) ? SyncAction::kUnchanged
                                              : SyncAction::kUpload;
}

std::string DescribeProbe(const ProbeResult& probe, const FleetTenant& tenant,
                          const std::string& leaf_sha256,
                          std::chrono::system_clock::time_point now) {
  if (!probe.unreachable.empty()) return "unreachable: " + probe.unreachable;
  if (probe.status != 200) return "answered " + std::to_string(probe.status);
  if (!probe.leaf) return "presented no certificate";
  if (!tenant.letsencrypt) {
    if (!IsCertificate(*probe.leaf, leaf_sha256)) {
      return "serves another certificate (serial " + probe.leaf->serial_hex +
             ")";
    }
    return "serves the certificate";
  }
  if (!probe.untrusted.empty()) {
    return "serves a certificate that is not trusted: " + probe.untrusted;
  }
  if (now >= probe.leaf->not_after) return "serves an expired certificate";
  if (now < probe.leaf->not_before) {
    return "serves a certificate that is not valid yet";
  }
  return "serves a trusted certificate";
}

}  // namespace ossimar
