#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "input/environment.h"
#include "util/file_system.h"

namespace ossimar::testing {

/// An environment of the test's own that records which variables were
/// erased and keeps what their values held once erased.
class FakeEnvironment : public Environment {
 public:
  FakeEnvironment() = default;
  explicit FakeEnvironment(std::map<std::string, std::string> variables)
      : variables_(std::move(variables)) {}

  std::optional<std::string_view> Get(const std::string& name) const override;
  void Erase(const std::string& name) override;

  bool Has(const std::string& name) const {
    return variables_.count(name) > 0;
  }

  /// Names given to Erase, in order.
  std::vector<std::string> erased;
  /// The bytes of each erased value after it was overwritten.
  std::map<std::string, std::string> overwritten;

 private:
  std::map<std::string, std::string> variables_;
};

/// A file system in memory that can fail where a test asks it to, with the
/// words the system would use. It records every file read.
class FakeFileSystem : public FileSystem {
 public:
  enum class Step { kStat, kOpen, kRead };

  /// Adds a regular file.
  void AddFile(const std::string& name, std::string content);
  /// Adds a directory: it is found, and reading it fails as on POSIX.
  void AddDirectory(const std::string& name);
  /// Makes `step` for `name` fail with the system's words `reason`
  /// ("Permission denied"); the name exists as a regular file otherwise.
  void FailAt(const std::string& name, Step step, std::string reason);

  Result<FileInfo> Stat(const std::string& name) override;
  Result<std::string> ReadFile(const std::string& name) override;

  /// Names given to ReadFile, in order.
  std::vector<std::string> files_read;

 private:
  struct Entry {
    std::string content;
    bool directory = false;
    std::optional<Step> failing_step;
    std::string reason;
  };
  std::map<std::string, Entry> entries_;
};

}  // namespace ossimar::testing
