/*
 * Runs askForPassword on a ScriptedTerminal that plays back typed bytes, with the prompt going to
 * a string stream. Beyond the password or error, the tests check how many bytes were consumed and
 * that password mode is left again once it was entered. The last test looks at order: the prompt
 * must be flushed before EnterPasswordMode is called.
 */
#include "input/password.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/fakes.h"

namespace ossimar {
namespace {

using testing::ScriptedTerminal;

constexpr char kPrompt[] = "Please enter your password: \n";

struct EntryCase {
  const char* name;
  std::string typed;
  bool posix;  // line feed ends the entry and DEL erases
  std::string password;
  std::size_t bytes_read;  // where the entry ended
};

TEST(AskForPasswordTest, EditsAndEndsTheEntry) {
  // bytes_read includes erasing keys, ignored bytes and the ending byte, but nothing after it. In
  // "ab", DEL, DEL, "xy", CR, "z" the entry ends at byte 7 and z stays unread. In the Windows row
  // "p\nw\r\nafter" the CR is byte 4, so the line feed behind it is left in the input.
  const EntryCase cases[] = {
      {"backspace erases", "ab\bc\r", true, "ac", 5},
      {"DEL erases on POSIX", "ab\x7f\x7fxy\rz", true, "xy", 7},
      {"DEL is kept on Windows", "a\x7f\r", false, "a\x7f", 3},
      {"erasing nothing does nothing", "\b\x7f\bq\r", true, "q", 5},
      {"erasing past the start", "ab\b\b\b\bc\r", true, "c", 8},
      {"carriage return ends", "secret\rafter", true, "secret", 7},
      {"line feed ends on POSIX", "pw\nafter\r", true, "pw", 3},
      {"line feed ignored on Windows", "p\nw\r\nafter", false, "pw", 4},
      {"Enter at once gives empty", "\r", true, "", 1},
      {"end of input after bytes ends", "tail", true, "tail", 4},
      {"bytes kept unchanged", std::string(" \0\t\xff\x03 ", 6) + "\r", true,
       std::string(" \0\t\xff\x03 ", 6), 7},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTerminal terminal(c.typed, c.posix);
    // The fake has separate settings for the line feed and DEL; a row's posix flag drives both.
    terminal.delete_erases = c.posix;
    std::ostringstream out;

    Result<SecretString> password = askForPassword(terminal, out);

    ASSERT_TRUE(password.has_value()) << password.error().message();
    EXPECT_EQ(*password, c.password);
    EXPECT_EQ(terminal.bytes_read(), c.bytes_read);
    EXPECT_EQ(out.str(), kPrompt);
    EXPECT_EQ(terminal.mode_changes, 1);
    // One restore for one mode change: the terminal is put back exactly once.
    EXPECT_EQ(terminal.restores, 1);
    EXPECT_FALSE(terminal.in_password_mode);
  }
}

TEST(AskForPasswordTest, LongPasswordSurvivesGrowth) {
  std::string long_password;
  for (int i = 0; i < 5000; ++i) long_password.push_back('a' + i % 26);
  // After 5000 bytes, one more is typed and erased, so editing is also tried at the end of a long
  // entry.
  ScriptedTerminal terminal(long_password + "!\b\r");
  std::ostringstream out;

  Result<SecretString> password = askForPassword(terminal, out);

  ASSERT_TRUE(password.has_value()) << password.error().message();
  EXPECT_EQ(*password, long_password);
}

struct FailureCase {
  const char* name;
  std::string typed;
};

TEST(AskForPasswordTest, EndOfInputWithNothingCollectedFails) {
  // What counts is what is left, not what was typed: "ab" with two backspaces reads 4 bytes and
  // still fails. Enter on an empty entry, by contrast, succeeds with an empty password.
  const FailureCase cases[] = {
      {"nothing typed", ""},
      {"everything erased", "ab\b\b"},
      {"only ignored line feeds", "\n\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // With true, the first line feed of the last row would end the entry and give an empty
    // password instead of an error.
    ScriptedTerminal terminal(c.typed, /*line_feed_ends_entry=*/false);
    std::ostringstream out;

    Result<SecretString> password = askForPassword(terminal, out);

    ASSERT_FALSE(password.has_value());
    EXPECT_EQ(password.error().message(), "EOF");
    EXPECT_EQ(terminal.bytes_read(), c.typed.size());
    EXPECT_EQ(out.str(), kPrompt);
    EXPECT_EQ(terminal.restores, 1);
    EXPECT_FALSE(terminal.in_password_mode);
  }
}

TEST(AskForPasswordTest, ReadErrorIsReturnedUnchanged) {
  ScriptedTerminal terminal("partial");
  // The error comes after "partial" has been read. Unlike end of input, it must not turn the
  // collected bytes into a password.
  terminal.FailReadsAfterTypedWith("Input/output error");
  std::ostringstream out;

  Result<SecretString> password = askForPassword(terminal, out);

  ASSERT_FALSE(password.has_value());
  EXPECT_EQ(password.error().message(), "Input/output error");
  EXPECT_EQ(out.str(), kPrompt);
  EXPECT_EQ(terminal.restores, 1);
  EXPECT_FALSE(terminal.in_password_mode);
}

TEST(AskForPasswordTest, ModeChangeFailureReadsNothing) {
  ScriptedTerminal terminal("typed\r");
  terminal.FailModeChangeWith("Inappropriate ioctl for device");
  std::ostringstream out;

  Result<SecretString> password = askForPassword(terminal, out);

  ASSERT_FALSE(password.has_value());
  EXPECT_EQ(password.error().message(), "Inappropriate ioctl for device");
  // No cause means the terminal's error was passed on without a wrapper.
  EXPECT_EQ(password.error().cause(), nullptr);
  EXPECT_EQ(out.str(), kPrompt);
  EXPECT_EQ(terminal.bytes_read(), 0u);
  // The mode was never entered, so there is nothing to restore.
  EXPECT_EQ(terminal.restores, 0);
}

// The prompt must be out before the terminal waits for a key, even when the
// stream buffers.
class FlushRecorder : public std::stringbuf {
 public:
  int syncs = 0;

 protected:
  // Reached when the stream is flushed; writing text alone does not count.
  int sync() override {
    ++syncs;
    return std::stringbuf::sync();
  }
};

class FlushCheckingTerminal : public ScriptedTerminal {
 public:
  explicit FlushCheckingTerminal(const FlushRecorder& recorder)
      : ScriptedTerminal("x\r"), recorder_(recorder) {}

  Status EnterPasswordMode() override {
    // Both conditions are needed: the buffer shows its text even without a flush, and a flush
    // alone could have come before the prompt was written.
    flushed_before_mode_change =
        recorder_.syncs > 0 && recorder_.str() == kPrompt;
    return ScriptedTerminal::EnterPasswordMode();
  }

  // Starts false, so the test also fails if password mode is never entered.
  bool flushed_before_mode_change = false;

 private:
  const FlushRecorder& recorder_;
};

TEST(AskForPasswordTest, PromptIsFlushedBeforeTheModeChange) {
  // Declared before the stream and the terminal, which both refer to it and so must be destroyed
  // first.
  FlushRecorder recorder;
  std::ostream out(&recorder);
  FlushCheckingTerminal terminal(recorder);

  ASSERT_TRUE(askForPassword(terminal, out).has_value());

  EXPECT_TRUE(terminal.flushed_before_mode_change);
}

}  // namespace
}  // namespace ossimar
