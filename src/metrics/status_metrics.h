#pragma once

#include <chrono>
#include <string>

#include "expiry/expiry.h"
#include "metrics/exposition.h"
#include "status/status.h"

namespace ossimar {

/// The metrics of a `status` run, for node_exporter's textfile collector.
/// Every series carries the labels cname and tenant_id (empty without a
/// fleet); the certificate's identity, which changes at each renewal, is
/// kept to one info series.
class StatusMetrics {
 public:
  /// `policy` gives the moments at which a served certificate enters the
  /// warning and error windows.
  explicit StatusMetrics(const ExpiryPolicy& policy);

  /// Adds the series of one domain.
  void Add(const DomainReport& report);

  /// The whole file for a run that ended at `finished` after `duration`.
  std::string Text(std::chrono::system_clock::time_point finished,
                   std::chrono::duration<double> duration);

 private:
  ExpiryPolicy policy_;
  Exposition text_;
};

}  // namespace ossimar
