#pragma once

#include <chrono>
#include <string>

#include "probe/served.h"
#include "x509/certificate_facts.h"

namespace ossimar {

/// A certificate on one short line: "CN=portal.example (issuer CN=Some
/// CA, serial 0A1B, not after 2027-01-31)".
std::string CertificateLine(const CertificateFacts& facts);

/// What an endpoint serves, for the plan: the CertificateLine of its leaf
/// when that is trusted for its name and valid at `now`, else "unreachable"
/// or "nothing trusted served".
std::string ServedLine(const ProbeResult& probe,
                       std::chrono::system_clock::time_point now);

}  // namespace ossimar
