#include "support/fake_system.h"

#include <utility>

namespace ossimar::testing {
namespace {

Failure StepFailure(const char* step, const std::string& name,
                    const std::string& reason) {
  return Wrap(std::string(step) + " " + name, Error(reason));
}

}  // namespace

std::optional<std::string_view> FakeEnvironment::Get(
    const std::string& name) const {
  auto found = variables_.find(name);
  if (found == variables_.end()) return std::nullopt;
  return std::string_view(found->second);
}

void FakeEnvironment::Erase(const std::string& name) {
  erased.push_back(name);
  auto found = variables_.find(name);
  if (found == variables_.end()) return;
  std::string& value = found->second;
  for (char& byte : value) byte = '\0';
  overwritten[name] = value;
  variables_.erase(found);
}

void FakeFileSystem::AddFile(const std::string& name, std::string content) {
  Entry entry;
  entry.content = std::move(content);
  entries_[name] = std::move(entry);
}

void FakeFileSystem::AddDirectory(const std::string& name) {
  Entry entry;
  entry.directory = true;
  entries_[name] = std::move(entry);
}

void FakeFileSystem::FailAt(const std::string& name, Step step,
                            std::string reason) {
  Entry& entry = entries_[name];
  entry.failing_step = step;
  entry.reason = std::move(reason);
}

Result<FileInfo> FakeFileSystem::Stat(const std::string& name) {
  auto found = entries_.find(name);
  if (found == entries_.end()) return FileInfo{};
  const Entry& entry = found->second;
  if (entry.failing_step == Step::kStat) {
    return StepFailure("stat", name, entry.reason);
  }
  return FileInfo{.exists = true,
                  .regular = !entry.directory,
                  .size = entry.directory ? 0 : entry.content.size()};
}

Result<std::string> FakeFileSystem::ReadFile(const std::string& name) {
  files_read.push_back(name);
  auto found = entries_.find(name);
  if (found == entries_.end()) {
    return StepFailure("open", name, "No such file or directory");
  }
  const Entry& entry = found->second;
  if (entry.failing_step == Step::kOpen) {
    return StepFailure("open", name, entry.reason);
  }
  if (entry.failing_step == Step::kRead) {
    return StepFailure("read", name, entry.reason);
  }
  if (entry.directory) return StepFailure("read", name, "Is a directory");
  return entry.content;
}

}  // namespace ossimar::testing
