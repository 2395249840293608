#pragma once

#include <algorithm>
#include <chrono>

#include "client/http_client.h"

namespace ossimar {

/// A probe of a branded endpoint: connecting may take this long at most.
inline constexpr std::chrono::seconds kProbeConnectLimit{10};
/// A probe of a branded endpoint: the whole answer, by default.
inline constexpr std::chrono::seconds kProbeAnswerLimit{30};
/// A request to the service: connecting may take this long at most.
inline constexpr std::chrono::seconds kServiceConnectLimit{30};
/// A request to the service ends when nothing moved for this long. Bodies
/// (certificates, favicons) may be large and links slow, so a request may
/// last as long as it keeps moving.
inline constexpr std::chrono::seconds kServiceStallLimit{60};

/// The limits of a probe whose whole answer may take `answer`; connecting
/// takes at most kProbeConnectLimit of it.
constexpr TimeLimits ProbeLimits(
    std::chrono::milliseconds answer = kProbeAnswerLimit) {
  return TimeLimits{.connect = std::min<std::chrono::milliseconds>(
                        answer, kProbeConnectLimit),
                    .total = answer,
                    .stall = std::chrono::seconds(0)};
}

/// The limits of every request to the service (discovery, sign-in,
/// certificates, favicon, delete).
inline constexpr TimeLimits kServiceLimits{.connect = kServiceConnectLimit,
                                           .total = std::chrono::milliseconds(0),
                                           .stall = kServiceStallLimit};

}  // namespace ossimar
