#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "util/spill_file.h"
#include "util/win32.h"

namespace ossimar {
namespace {

Failure SystemFailure(const std::string& step, DWORD code) {
  return Wrap(step, Error(WindowsErrorMessage(code)));
}

HANDLE AsHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

std::string TemporaryFolder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) return ".";
  return UTF8FromWide(std::wstring_view(buffer, length));
}

SpillMapping::~SpillMapping() {
  if (size_ > 0) UnmapViewOfFile(data_);
}

Result<SpillFile> SpillFile::Create(const std::string& folder) {
  std::string prefix = folder;
  if (prefix.empty() || (prefix.back() != '\\' && prefix.back() != '/')) {
    prefix += '\\';
  }
  prefix += "ossimar-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(GetTickCount64()) + "-";
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE;
       ++attempt) {
    // Shared with no one, and deleted by the system when the last handle
    // closes, whatever ends the process.
    handle = CreateFileW(
        WideFromUTF8(prefix + std::to_string(attempt) + ".tmp").c_str(),
        GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      break;
    }
  }
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return SystemFailure("create a temporary file in " + folder, code);
  }
  return SpillFile(reinterpret_cast<std::intptr_t>(handle), folder);
}

std::size_t SpillFile::MapGranularity() {
  static const std::size_t granularity = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwAllocationGranularity > 0
               ? static_cast<std::size_t>(info.dwAllocationGranularity)
               : std::size_t{65536};
  }();
  return granularity;
}

Result<SpillRange> SpillFile::Append(std::string_view bytes) {
  const SpillRange range{NextOffset(), bytes.size()};
  HANDLE handle = AsHandle(handle_);
  // Written by position, after every range before, so that a write cut
  // short touches none of them; what it left is no range's and is
  // written over by the next.
  for (std::size_t written = 0; written < bytes.size();) {
    const DWORD chunk = static_cast<DWORD>(
        std::min<std::size_t>(bytes.size() - written, 1u << 30));
    const std::uint64_t at = range.offset + written;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    if (!WriteFile(handle, bytes.data() + written, chunk, &n, &where) ||
        n == 0) {
      const DWORD code = GetLastError();
      return SystemFailure("write a temporary file in " + folder_, code);
    }
    written += n;
  }
  if (range.size > 0) end_ = range.offset + range.size;
  return range;
}

SpillFile::~SpillFile() {
  if (handle_ != kNone) CloseHandle(AsHandle(handle_));
}

Result<std::shared_ptr<const SpillMapping>> SpillFile::Map(
    SpillRange range) const {
  // A mapping of no bytes is refused: nothing to map.
  if (range.size == 0) {
    return std::shared_ptr<const SpillMapping>(new SpillMapping(nullptr, 0));
  }
  // The mapping object reaches to the range's end; the view is the range.
  const std::uint64_t end = range.offset + range.size;
  HANDLE mapping = CreateFileMappingW(
      AsHandle(handle_), nullptr, PAGE_READONLY, static_cast<DWORD>(end >> 32),
      static_cast<DWORD>(end & 0xffffffffu), nullptr);
  if (mapping == nullptr) {
    const DWORD code = GetLastError();
    return SystemFailure("map a temporary file", code);
  }
  // The view keeps the mapping object for as long as it lives.
  void* data = MapViewOfFile(
      mapping, FILE_MAP_READ, static_cast<DWORD>(range.offset >> 32),
      static_cast<DWORD>(range.offset & 0xffffffffu), range.size);
  const DWORD code = GetLastError();
  CloseHandle(mapping);
  if (data == nullptr) return SystemFailure("map a temporary file", code);
  return std::shared_ptr<const SpillMapping>(
      new SpillMapping(static_cast<const char*>(data), range.size));
}

}  // namespace ossimar
