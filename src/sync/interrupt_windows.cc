#include <windows.h>

#include <atomic>

#include "sync/interrupt.h"

namespace ossimar {
namespace {

std::atomic<long> sent_so_far{0};
std::atomic<long> planned_requests{0};

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnControl(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ||
      event == CTRL_CLOSE_EVENT) {
    char line[kInterruptLineSize];
    const int length =
        FormatInterruptLine(line, sent_so_far.load(), planned_requests.load());
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line,
              static_cast<DWORD>(length), &written, nullptr);
  }
  // The next handler, in the end the system's, ends the process.
  return FALSE;
}

}  // namespace

ReportSentOnInterrupt::ReportSentOnInterrupt(int planned) {
  sent_so_far = 0;
  planned_requests = planned;
  SetConsoleCtrlHandler(&OnControl, TRUE);
}

ReportSentOnInterrupt::~ReportSentOnInterrupt() {
  SetConsoleCtrlHandler(&OnControl, FALSE);
}

void ReportSentOnInterrupt::SetSent(int sent) { sent_so_far = sent; }

}  // namespace ossimar
