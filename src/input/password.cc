#include "input/password.h"

#include <ostream>
#include <utility>

#include "util/secret.h"

namespace ossimar {
namespace {

constexpr unsigned char kBackspace = 0x08;
constexpr unsigned char kDelete = 0x7f;
constexpr unsigned char kCarriageReturn = '\r';
constexpr unsigned char kLineFeed = '\n';
constexpr std::size_t kInitialCapacity = 128;

// Appends without letting the string reallocate on its own, which would
// free a copy of the password without wiping it.
void AppendSecret(std::string& collected, char byte) {
  if (collected.size() == collected.capacity()) {
    std::string larger;
    larger.reserve(2 * collected.capacity());
    larger.append(collected);
    Wipe(collected);
    collected.swap(larger);
  }
  collected.push_back(byte);
}

// Reads until the entry ends; the terminal is already in password mode.
Result<std::string> ReadEntry(Terminal& terminal) {
  std::string collected;
  collected.reserve(kInitialCapacity);
  while (true) {
    Result<std::optional<unsigned char>> read = terminal.ReadByte();
    if (!read) {
      Wipe(collected);
      return Fail(std::move(read.error()));
    }
    if (!read->has_value()) {
      if (collected.empty()) return Fail("EOF");
      break;
    }
    const unsigned char byte = **read;
    if (byte == kBackspace || (byte == kDelete && terminal.DeleteErases())) {
      if (!collected.empty()) {
        collected.back() = '\0';
        collected.pop_back();
      }
    } else if (byte == kCarriageReturn ||
               (byte == kLineFeed && terminal.LineFeedEndsEntry())) {
      break;
    } else if (byte != kLineFeed) {
      AppendSecret(collected, static_cast<char>(byte));
    }
  }
  Result<std::string> password(std::in_place, collected);
  Wipe(collected);
  return password;
}

}  // namespace

Result<std::string> askForPassword(Terminal& terminal, std::ostream& out) {
  out << "Please enter your password: \n" << std::flush;
  if (Status entered = terminal.EnterPasswordMode(); !entered) {
    return Fail(std::move(entered.error()));
  }
  Result<std::string> password = ReadEntry(terminal);
  terminal.Restore();
  return password;
}

}  // namespace ossimar
