#include "probe/served_json.h"

#include "expiry/expiry.h"

namespace ossimar {

void WriteCertificateKeys(JsonLine& line, const CertificateFacts* facts,
                          std::chrono::system_clock::time_point now) {
  if (facts == nullptr) {
    for (const char* key : {"subject", "issuer", "dns_names", "serial",
                            "sha256", "not_before", "not_after", "days_left"}) {
      line.Key(key).Null();
    }
    return;
  }
  line.Key("subject").String(facts->subject);
  line.Key("issuer").String(facts->issuer);
  line.Key("dns_names").Strings(facts->dns_names);
  line.Key("serial").String(facts->serial_hex);
  line.Key("sha256").String(facts->sha256_hex);
  line.Key("not_before").String(RFC3339(facts->not_before));
  line.Key("not_after").String(RFC3339(facts->not_after));
  line.Key("days_left").Int(DaysLeft(now, facts->not_after));
}

void WriteServed(JsonLine& line, const ProbeResult* served,
                 std::optional<bool> matches_file,
                 std::chrono::system_clock::time_point now) {
  if (served == nullptr || !served->unreachable.empty()) {
    line.Null();
    return;
  }
  line.BeginObject();
  line.Key("status").Int(served->status);
  WriteCertificateKeys(line, served->leaf ? &*served->leaf : nullptr, now);
  line.Key("matches_file");
  if (matches_file) {
    line.Bool(*matches_file);
  } else {
    line.Null();
  }
  // Only a leaf that names a revocation list has anything to say here.
  if (served->revocation_subject) {
    line.Key("revocation");
    if (!served->revocation) {
      line.Null();
    } else {
      const RevocationVerdict& verdict = *served->revocation;
      switch (verdict.state) {
        case RevocationVerdict::State::kGood:
          line.String("good");
          break;
        case RevocationVerdict::State::kRevoked:
          line.String("revoked");
          line.Key("revoked_at").String(RFC3339(verdict.revoked_at));
          line.Key("reason").String(verdict.reason);
          break;
        case RevocationVerdict::State::kUnknown:
          line.String("unknown");
          break;
      }
    }
  }
  line.EndObject();
}

}  // namespace ossimar
