#include <signal.h>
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

void OnSignal(int number) {
  // Only what is safe in a signal handler: write, then PassOn.
  char line[kInterruptLineSize];
  const int length = FormatInterruptLine(line, sent_so_far, planned_requests);
  [[maybe_unused]] const ssize_t written =
      write(STDERR_FILENO, line, static_cast<std::size_t>(length));
  handlers.PassOn(number);
}

}  // namespace

ReportSentOnInterrupt::ReportSentOnInterrupt(int planned) {
  sent_so_far = 0;
  planned_requests = planned;
  handlers.Install(kSignals, &OnSignal);
}

ReportSentOnInterrupt::~ReportSentOnInterrupt() { handlers.Restore(); }

void ReportSentOnInterrupt::SetSent(int sent) { sent_so_far = sent; }

}  // namespace ossimar
