#pragma once

#include <chrono>
#include <string>

#include "sync/sync.h"

namespace ossimar {

/// The metrics of a `sync` run that started, for node_exporter's textfile
/// collector: what `tally` counted, whether the run's exit status is 0,
/// when it ended at `finished` and how long it took.
std::string SyncMetricsText(const SyncTally& tally, bool success,
                            std::chrono::system_clock::time_point finished,
                            std::chrono::duration<double> duration);

}  // namespace ossimar
