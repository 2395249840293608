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

// Reads until the entry ends; the terminal is already in password mode.
Result<SecretString> ReadEntry(Terminal& terminal) {
  SecretString collected;
  collected.reserve(kInitialCapacity);
  while (true) {
    Result<std::optional<unsigned char>> read = terminal.ReadByte();
    if (!read) return Fail(std::move(read.error()));
    if (!read->has_value()) {
      if (collected.empty()) return Fail("EOF");
      break;
    }
    const unsigned char byte = **read;
    if (byte == kBackspace || (byte == kDelete && terminal.DeleteErases())) {
      if (!collected.empty()) collected.pop_back();
    } else if (byte == kCarriageReturn ||
               (byte == kLineFeed && terminal.LineFeedEndsEntry())) {
      break;
    } else if (byte != kLineFeed) {
      collected.push_back(static_cast<char>(byte));
    }
  }
  return collected;
}

}  // namespace

Result<SecretString> askForPassword(Terminal& terminal, std::ostream& out) {
  out << "Please enter your password: \n" << std::flush;
  if (Status entered = terminal.EnterPasswordMode(); !entered) {
    return Fail(std::move(entered.error()));
  }
  Result<SecretString> password = ReadEntry(terminal);
  terminal.Restore();
  return password;
}

}  // namespace ossimar
