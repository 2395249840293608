#include <windows.h>

#include <memory>
#include <string>

#include "input/password.h"
#include "input/terminal.h"
#include "util/win32.h"

namespace ossimar {
namespace {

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

  bool IsTerminal() const override {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
  }

  Status EnterPasswordMode() override {
    if (changed_) return {};
    input_ = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(input_, &mode)) {
      return Fail(WindowsErrorMessage(GetLastError()));
    }
    const DWORD password_mode =
        (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)) |
        ENABLE_PROCESSED_INPUT;
    if (!SetConsoleMode(input_, password_mode)) {
      return Fail(WindowsErrorMessage(GetLastError()));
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
      return Fail(WindowsErrorMessage(error));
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
      return Fail(WindowsErrorMessage(error));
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
