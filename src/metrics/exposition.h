#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ossimar {

/// The text exposition format that Prometheus scrapes and node_exporter's
/// textfile collector reads: each family's HELP and TYPE lines, then its
/// samples together, in the order the families were first used. Samples
/// carry no timestamps: the collector stamps them when it reads the file.
class Exposition {
 public:
  using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

  /// Declares the gauge `name` with its help text; a family must be
  /// declared before its first sample.
  void Gauge(std::string_view name, std::string_view help);

  /// Adds a sample of the family `name`.
  void Sample(std::string_view name, const Labels& labels, double value);

  /// The whole text, families in order of declaration.
  std::string Text() const;

 private:
  struct Family {
    std::string head;     // the HELP and TYPE lines
    std::string samples;  // the sample lines
  };
  std::vector<Family> families_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

/// A value as the format writes it: the shortest text that reads back as
/// the same double ("1", "0.5", "1803902400").
std::string MetricValue(double value);

}  // namespace ossimar
