#include <windows.h>

#include <memory>
#include <string>

#include "input/password.h"
#include "input/terminal.h"

namespace ossimar {
namespace {

// The system's own text for `code`, without the line end it appends.
std::string SystemMessage(DWORD code) {
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  char buffer[512];
  DWORD length = FormatMessageA(kFlags, nullptr, code,
                                MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                buffer, sizeof(buffer), nullptr);
  if (length == 0) {
    length = FormatMessageA(kFlags, nullptr, code, 0, buffer, sizeof(buffer),
                            nullptr);
  }
  if (length == 0) return "winapi error #" + std::to_string(code);
  while (length > 0 &&
         (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) {
    --length;
  }
  return std::string(buffer, length);
}

// Read by the console control handler, which runs on a thread of its own;
// written only before the handler is registered.
HANDLE g_console_input = nullptr;
DWORD g_saved_mode = 0;

// Puts the console mode back when Ctrl+C or closing the window ends the
// process at the prompt, then lets the default handling go on.
BOOL WINAPI RestoreOnControl(DWORD /*event*/) {
  SetConsoleMode(g_console_input, g_saved_mode);
  return FALSE;
}

class ConsoleTerminal : public Terminal {
 public:
  ~ConsoleTerminal() override { Restore(); }

  Status EnterPasswordMode() override {
    if (changed_) return {};
    input_ = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(input_, &mode)) {
      return Fail(SystemMessage(GetLastError()));
    }
    const DWORD password_mode =
        (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)) |
        ENABLE_PROCESSED_INPUT;
    if (!SetConsoleMode(input_, password_mode)) {
      return Fail(SystemMessage(GetLastError()));
    }
    saved_mode_ = mode;
    changed_ = true;
    g_console_input = input_;
    g_saved_mode = saved_mode_;
    SetConsoleCtrlHandler(RestoreOnControl, TRUE);

    const HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, input_, process, &reader_, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      const DWORD error = GetLastError();
      reader_ = nullptr;
      Restore();
      return Fail(SystemMessage(error));
    }
    return {};
  }

  Result<std::optional<unsigned char>> ReadByte() override {
    unsigned char byte = 0;
    DWORD count = 0;
    if (!ReadFile(reader_, &byte, 1, &count, nullptr)) {
      const DWORD error = GetLastError();
      // A closed pipe or console reads as end of input, not as a failure.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
        return std::optional<unsigned char>();
      }
      return Fail(SystemMessage(error));
    }
    if (count == 0) return std::optional<unsigned char>();
    return std::optional<unsigned char>(byte);
  }

  void Restore() override {
    if (!changed_) return;
    if (reader_ != nullptr) {
      CloseHandle(reader_);
      reader_ = nullptr;
    }
    SetConsoleMode(input_, saved_mode_);
    SetConsoleCtrlHandler(RestoreOnControl, FALSE);
    changed_ = false;
  }

  bool LineFeedEndsEntry() const override { return false; }
  bool DeleteErases() const override { return false; }

 private:
  HANDLE input_ = nullptr;
  HANDLE reader_ = nullptr;
  DWORD saved_mode_ = 0;
  bool changed_ = false;
};

}  // namespace

std::unique_ptr<Terminal> MakeStdinTerminal() {
  return std::make_unique<ConsoleTerminal>();
}

}  // namespace ossimar
