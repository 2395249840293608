#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>

#include "sync/interrupt.h"
#include "util/signals_posix.h"

namespace ossimar {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constinit SignalHandlers handlers;
volatile std::sig_atomic_t sent_so_far = 0;
volatile std::sig_atomic_t planned_requests = 0;
// The log and the records kept for it, while a ReportSentOnInterrupt
// lives; set before the handler is installed.
AuditLog* audit_log = nullptr;
KeptRecord* kept_records = nullptr;
std::size_t kept_count = 0;
// The thread that keeps and forgets the records: the only one that may
// write them, as no other knows when they change.
pthread_t run_thread;

void OnSignal(int number) {
  // A signal sent to the process can land on any thread that does not
  // block it, a resolver's that the transport started among them: it is
  // handed to the run's thread, which then stops where it is.
  if (pthread_equal(pthread_self(), run_thread) == 0) {
    pthread_kill(run_thread, number);
    return;
  }
  // Only what is safe in a signal handler: clock_gettime, write and the
  // log's system calls, then PassOn.
  if (audit_log != nullptr) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    AppendKeptRecords(*audit_log, kept_records, kept_count, now.tv_sec);
  }
  char line[kInterruptLineSize];
  const int length = FormatInterruptLine(line, sent_so_far, planned_requests);
  [[maybe_unused]] const ssize_t written =
      write(STDERR_FILENO, line, static_cast<std::size_t>(length));
  handlers.PassOn(number);
}

}  // namespace

ReportSentOnInterrupt::ReportSentOnInterrupt(int planned, AuditLog* log,
                                             std::size_t slots)
    : kept_(log != nullptr ? std::make_unique<KeptRecord[]>(slots) : nullptr),
      slots_(log != nullptr ? slots : 0) {
  sent_so_far = 0;
  planned_requests = planned;
  audit_log = log;
  kept_records = kept_.get();
  kept_count = slots_;
  run_thread = pthread_self();
  handlers.Install(kSignals, &OnSignal);
}

ReportSentOnInterrupt::~ReportSentOnInterrupt() {
  handlers.Restore();
  audit_log = nullptr;
  kept_records = nullptr;
  kept_count = 0;
}

void ReportSentOnInterrupt::SetSent(int sent) { sent_so_far = sent; }

void ReportSentOnInterrupt::Keep(std::size_t slot, std::string_view record) {
  if (slot >= slots_) return;
  KeptRecord& kept = kept_[slot];
  // Not written while it changes.
  kept.kept.store(false);
  kept.framed.clear();
  kept.framed += '\n';
  kept.framed += record;
  kept.framed += '\n';
  kept.kept.store(true);
}

void ReportSentOnInterrupt::Forget(std::size_t slot) {
  if (slot < slots_) kept_[slot].kept.store(false);
}

}  // namespace ossimar
