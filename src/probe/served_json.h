#pragma once

#include <chrono>
#include <optional>

#include "findings/json_lines.h"
#include "probe/served.h"
#include "x509/certificate_facts.h"

namespace ossimar {

/// Writes the keys that describe a certificate in JSON Lines: "subject",
/// "issuer", "dns_names", "serial", "sha256", "not_before", "not_after"
/// and "days_left" (from `now`); each null when `facts` is null.
void WriteCertificateKeys(JsonLine& line, const CertificateFacts* facts,
                          std::chrono::system_clock::time_point now);

/// Writes what a probe found as the value of a "served" key: null when the
/// endpoint could not be reached, else an object with "status", the
/// certificate keys of its leaf and "matches_file" (null when unknown).
void WriteServed(JsonLine& line, const ProbeResult* served,
                 std::optional<bool> matches_file,
                 std::chrono::system_clock::time_point now);

}  // namespace ossimar
