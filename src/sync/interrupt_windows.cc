#include <windows.h>

#include <atomic>
#include <mutex>

#include "sync/interrupt.h"

namespace ossimar {
namespace {

std::atomic<long> sent_so_far{0};
std::atomic<long> planned_requests{0};
// The log and the records kept for it, while a ReportSentOnInterrupt
// lives. The handler runs beside the run's thread: the records change
// and are written in turn.
std::mutex kept_turn;
AuditLog* audit_log = nullptr;
KeptRecord* kept_records = nullptr;
std::size_t kept_count = 0;

// Seconds since 1970 by the system's clock.
long long SecondsNow() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const unsigned long long ticks =
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) |
      now.dwLowDateTime;
  // 100 ns ticks since 1601-01-01.
  return static_cast<long long>(ticks / 10000000ULL) - 11644473600LL;
}

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnControl(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ||
      event == CTRL_CLOSE_EVENT) {
    {
      std::lock_guard<std::mutex> turn(kept_turn);
      if (audit_log != nullptr) {
        AppendKeptRecords(*audit_log, kept_records, kept_count, SecondsNow());
      }
    }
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

ReportSentOnInterrupt::ReportSentOnInterrupt(int planned, AuditLog* log,
                                             std::size_t slots)
    : kept_(log != nullptr ? std::make_unique<KeptRecord[]>(slots) : nullptr),
      slots_(log != nullptr ? slots : 0) {
  sent_so_far = 0;
  planned_requests = planned;
  {
    std::lock_guard<std::mutex> turn(kept_turn);
    audit_log = log;
    kept_records = kept_.get();
    kept_count = slots_;
  }
  SetConsoleCtrlHandler(&OnControl, TRUE);
}

ReportSentOnInterrupt::~ReportSentOnInterrupt() {
  SetConsoleCtrlHandler(&OnControl, FALSE);
  std::lock_guard<std::mutex> turn(kept_turn);
  audit_log = nullptr;
  kept_records = nullptr;
  kept_count = 0;
}

void ReportSentOnInterrupt::SetSent(int sent) { sent_so_far = sent; }

void ReportSentOnInterrupt::Keep(std::size_t slot, std::string_view record) {
  if (slot >= slots_) return;
  std::lock_guard<std::mutex> turn(kept_turn);
  KeptRecord& kept = kept_[slot];
  kept.framed.clear();
  kept.framed += '\n';
  kept.framed += record;
  kept.framed += '\n';
  kept.kept.store(true);
}

void ReportSentOnInterrupt::Forget(std::size_t slot) {
  if (slot >= slots_) return;
  std::lock_guard<std::mutex> turn(kept_turn);
  kept_[slot].kept.store(false);
}

}  // namespace ossimar
