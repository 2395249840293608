/*
 * Checks how a password is taken from OSSIMAR_PASSWORD, or from the file that
 * OSSIMAR_PASSWORD_FILE names, using a fake environment and file system. HasPasswordInEnvironment
 * is asked only whether either variable is present. passwordFromEnvironment runs over a table, and
 * each row checks the result, the files read and what is left in the environment. Those last
 * checks apply to success and failure alike, because the variables must be gone either way.
 */
#include "input/password_environment.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_system.h"

namespace ossimar {
namespace {

using testing::FakeEnvironment;
using testing::FakeFileSystem;
using Step = FakeFileSystem::Step;

constexpr char kFile[] = "/etc/ossimar/password";
// The system's reason follows directly. The message names the variable but not its value, so a
// password put there by mistake, as in the hunter2 row, does not show up in the error.
constexpr char kCannotRead[] =
    "cannot read the password file named by OSSIMAR_PASSWORD_FILE: ";

TEST(PasswordEnvironmentTest, EitherVariableAsksForNoPrompt) {
  // The names in the first row nearly match: one has an extra letter, the other lacks the prefix.
  // Neither may count, so the lookup has to be exact.
  const struct {
    const char* name;
    std::map<std::string, std::string> variables;
    // Presence decides, not content. An empty OSSIMAR_PASSWORD counts as given and is then refused
    // by passwordFromEnvironment, instead of leading to a prompt.
    bool given;
  } cases[] = {
      {"neither", {{"OSSIMAR_PASSWORDS", "x"}, {"PASSWORD", "x"}}, false},
      {"password", {{"OSSIMAR_PASSWORD", "x"}}, true},
      {"empty password", {{"OSSIMAR_PASSWORD", ""}}, true},
      {"file", {{"OSSIMAR_PASSWORD_FILE", kFile}}, true},
      {"empty file name", {{"OSSIMAR_PASSWORD_FILE", ""}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Const, because asking must leave the variables in place for passwordFromEnvironment to read
    // later.
    const FakeEnvironment environment(c.variables);
    EXPECT_EQ(HasPasswordInEnvironment(environment), c.given);
  }
}

TEST(PasswordEnvironmentTest, TakesThePasswordOrSaysWhichVariableIsWrong) {
  // The optionals keep unset apart from empty: an empty password_variable is an error, while
  // nullopt leaves the variable out. The defaults let a row name only the fields it needs.
  struct Case {
    const char* name;
    std::optional<std::string> password_variable = std::nullopt;
    std::optional<std::string> file_variable = std::nullopt;
    // The password file's content, when there is one.
    std::optional<std::string> content = std::nullopt;
    // A failure of the file system for the password file.
    std::optional<std::pair<Step, std::string>> fault = std::nullopt;
    bool directory = false;
    // The password, or the error message when `failure` is set.
    std::string expected;
    bool failure = false;
  };
  // The length keeps the zero byte in the middle; without it the string would end after the p. The
  // file row appends a line feed, so 9 bytes go in and these 8 must come out.
  const std::string odd_bytes("\t p\0w\xff \x1b", 8);
  // Only file content loses a line end, and at most one. An empty password is accepted from a file
  // but refused from OSSIMAR_PASSWORD. When both variables are present that error comes first,
  // even if the password is empty.
  const Case cases[] = {
      {.name = "value as given, nothing trimmed",
       .password_variable = " pass word \n",
       .expected = " pass word \n"},
      {.name = "any bytes",
       .password_variable = "\x01\xc3\xa9\xff",
       .expected = "\x01\xc3\xa9\xff"},
      {.name = "file without a line end",
       .file_variable = kFile,
       .content = "s3cret",
       .expected = "s3cret"},
      {.name = "file: one line feed removed",
       .file_variable = kFile,
       .content = "s3cret\n",
       .expected = "s3cret"},
      {.name = "file: one CR LF removed",
       .file_variable = kFile,
       .content = "s3cret\r\n",
       .expected = "s3cret"},
      {.name = "file: only one line end removed",
       .file_variable = kFile,
       .content = "s3cret\n\n",
       .expected = "s3cret\n"},
      {.name = "file: only one CR LF removed",
       .file_variable = kFile,
       .content = "s3cret\r\n\r\n",
       .expected = "s3cret\r\n"},
      {.name = "file: a lone CR is kept",
       .file_variable = kFile,
       .content = "s3cret\r",
       .expected = "s3cret\r"},
      {.name = "file: LF CR is not a line end",
       .file_variable = kFile,
       .content = "s3cret\n\r",
       .expected = "s3cret\n\r"},
      {.name = "file: spaces and other bytes kept",
       .file_variable = kFile,
       .content = odd_bytes + "\n",
       .expected = odd_bytes},
      {.name = "file: a line end only gives an empty password",
       .file_variable = kFile,
       .content = "\n",
       .expected = ""},
      {.name = "file: empty",
       .file_variable = kFile,
       .content = "",
       .expected = ""},
      {.name = "both set",
       .password_variable = "a",
       .file_variable = kFile,
       .content = "b",
       .expected = "both OSSIMAR_PASSWORD and OSSIMAR_PASSWORD_FILE are set: "
                   "set only one",
       .failure = true},
      {.name = "both set, the password empty",
       .password_variable = "",
       .file_variable = kFile,
       .content = "b",
       .expected = "both OSSIMAR_PASSWORD and OSSIMAR_PASSWORD_FILE are set: "
                   "set only one",
       .failure = true},
      {.name = "empty password",
       .password_variable = "",
       .expected = "empty password in OSSIMAR_PASSWORD",
       .failure = true},
      {.name = "missing file",
       .file_variable = kFile,
       .expected = std::string(kCannotRead) + "No such file or directory",
       .failure = true},
      {.name = "a password put in the file variable by mistake",
       .file_variable = "hunter2",
       .expected = std::string(kCannotRead) + "No such file or directory",
       .failure = true},
      {.name = "empty file name",
       .file_variable = "",
       .expected = std::string(kCannotRead) + "No such file or directory",
       .failure = true},
      {.name = "permission denied",
       .file_variable = kFile,
       .fault = std::pair{Step::kOpen, "Permission denied"},
       .expected = std::string(kCannotRead) + "Permission denied",
       .failure = true},
      {.name = "read error",
       .file_variable = kFile,
       .fault = std::pair{Step::kRead, "Input/output error"},
       .expected = std::string(kCannotRead) + "Input/output error",
       .failure = true},
      {.name = "a directory",
       .file_variable = kFile,
       .directory = true,
       .expected = std::string(kCannotRead) + "Is a directory",
       .failure = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // HOME is a bystander that must survive the erasing.
    std::map<std::string, std::string> variables = {{"HOME", "/root"}};
    if (c.password_variable) variables["OSSIMAR_PASSWORD"] = *c.password_variable;
    if (c.file_variable) variables["OSSIMAR_PASSWORD_FILE"] = *c.file_variable;
    // Not const, unlike in the test above: taking the password also erases the variables.
    FakeEnvironment environment(variables);
    FakeFileSystem files;
    // An optional holding an empty string still tests true, so the empty-file row adds a file of
    // no bytes, while the missing-file row adds nothing.
    if (c.content) files.AddFile(kFile, *c.content);
    // The fault rows set no content, so the file is not added; the injected words must win over
    // "No such file or directory".
    if (c.fault) files.FailAt(kFile, c.fault->first, c.fault->second);
    if (c.directory) files.AddDirectory(kFile);

    const Result<PasswordText> password =
        passwordFromEnvironment(environment, files);

    // A password and an error message are both plain text, so the flag decides which one
    // `expected` is compared with.
    if (c.failure) {
      ASSERT_FALSE(password.has_value());
      EXPECT_EQ(password.error().message(), c.expected);
    } else {
      ASSERT_TRUE(password.has_value()) << password.error().message();
      EXPECT_EQ(*password, c.expected);
    }
    // The file is read only when it alone names the password.
    const bool file_alone = c.file_variable && !c.password_variable;
    // With both variables set, the call fails before touching the file. A missing name is still
    // recorded here, whereas getFileData looks it up first and leaves it out. For the empty file
    // name the expected list holds one empty string, which is not the same as an empty list.
    EXPECT_EQ(files.files_read,
              file_alone ? std::vector<std::string>{*c.file_variable}
                         : std::vector<std::string>{});
    // Whatever the outcome, both variables are overwritten and gone; the
    // rest of the environment stays.
    EXPECT_EQ(environment.erased,
              (std::vector<std::string>{"OSSIMAR_PASSWORD",
                                        "OSSIMAR_PASSWORD_FILE"}));
    // The erased list has both names in this order even for rows that set just one, so erasing
    // does not depend on which variable was found.
    EXPECT_FALSE(environment.Has("OSSIMAR_PASSWORD"));
    EXPECT_FALSE(environment.Has("OSSIMAR_PASSWORD_FILE"));
    EXPECT_TRUE(environment.Has("HOME"));
    // Each recorded value is compared with as many zero bytes as it has itself, so a single byte
    // left of the old value fails the row.
    for (const auto& [name, value] : environment.overwritten) {
      EXPECT_EQ(value, std::string(value.size(), '\0')) << name;
    }
  }
}

}  // namespace
}  // namespace ossimar
