#include <windows.h>

#include <atomic>
#include <string>

#include "progress/erase_on_interrupt.h"

namespace ossimar {

namespace {

constexpr std::size_t kMaxColumns = 255;
std::atomic<std::size_t> columns{0};
// The console echoes Ctrl+C as "^C" after the countdown: two more columns.
constexpr std::size_t kEcho = 2;

// Runs on a thread of its own; returning FALSE lets the next handler, in
// the end the default one that ends the process, do what it did before.
BOOL WINAPI OnControl(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ||
      event == CTRL_CLOSE_EVENT) {
    const std::string blank =
        "\r" + std::string(columns.load() + kEcho, ' ') + "\r";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), blank.data(),
              static_cast<DWORD>(blank.size()), &written, nullptr);
  }
  return FALSE;
}

}  // namespace

EraseOnInterrupt::EraseOnInterrupt() {
  columns = 0;
  SetConsoleCtrlHandler(&OnControl, TRUE);
}

EraseOnInterrupt::~EraseOnInterrupt() {
  SetConsoleCtrlHandler(&OnControl, FALSE);
}

void EraseOnInterrupt::SetColumns(std::size_t count) {
  columns = count < kMaxColumns ? count : kMaxColumns;
}

}  // namespace ossimar
