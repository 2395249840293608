#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "input/files.h"
#include "support/temp_dir.h"
#include "util/win32.h"

namespace ossimar {
namespace {

using testing::TempDir;

class GetFileDataWindowsTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& relative) const {
    return (dir_.path() / relative).string();
  }

  TempDir dir_;
};

// Failures after the name was found carry the system's message for the
// error as the cause, under the operation and the name. The wording comes
// from the system (wine words some messages differently from Windows).
TEST_F(GetFileDataWindowsTest, ReportsFailuresInTheSystemsWords) {
  std::filesystem::create_directory(Path("subdir"));
  const std::string held = dir_.Write("held.pem", "secret key");
  // Opened without sharing, as another program may hold a file.
  const HANDLE holder =
      CreateFileA(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const struct {
    const char* name;
    std::string path;
    std::string message;
    DWORD code;
  } cases[] = {
      {"a directory", Path("subdir"), "read " + Path("subdir") + ": ",
       ERROR_INVALID_FUNCTION},
      {"a file held open without sharing", held, "open " + held + ": ",
       ERROR_SHARING_VIOLATION},
      {"a name Windows cannot have", Path("what?.pem"),
       "get file data: GetFileAttributesEx " + Path("what?.pem") + ": ",
       ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string system_message = WindowsErrorMessage(c.code);
    ASSERT_FALSE(system_message.starts_with("winapi error"));

    Result<std::string> data = getFileData(c.path);

    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error().message(), c.message + system_message);
    const Error* cause = data.error().cause();
    while (cause != nullptr && cause->cause() != nullptr) {
      cause = cause->cause();
    }
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->message(), system_message);
  }
  CloseHandle(holder);
}

// Names are UTF-8, as the program's arguments are.
TEST_F(GetFileDataWindowsTest, ReadsNamesOutsideTheAnsiCodePage) {
  const std::string name = Path("\xe8\xaf\x81\xe4\xb9\xa6 \xce\xba.pem");
  const HANDLE file = CreateFileW(
      std::filesystem::path(std::u8string(name.begin(), name.end())).c_str(),
      GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "pem", 3, &written, nullptr));
  CloseHandle(file);

  Result<std::string> data = getFileData(name);

  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(*data, "pem");
}

}  // namespace
}  // namespace ossimar
