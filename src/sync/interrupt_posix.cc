#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>

#include "sync/interrupt.h"

namespace ossimar {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kCount = sizeof kSignals / sizeof kSignals[0];

struct sigaction previous[kCount];
// Ignored signals are left alone: they end nothing.
bool installed[kCount];
volatile std::sig_atomic_t sent_so_far = 0;
volatile std::sig_atomic_t planned_requests = 0;

void OnSignal(int number) {
  // Only what is safe in a signal handler: write, sigaction, raise.
  char line[kInterruptLineSize];
  const int length = FormatInterruptLine(line, sent_so_far, planned_requests);
  [[maybe_unused]] const ssize_t written =
      write(STDERR_FILENO, line, static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < kCount; ++i) {
    if (kSignals[i] == number) sigaction(number, &previous[i], nullptr);
  }
  // Delivered once this handler returns, with the earlier disposition.
  raise(number);
}

}  // namespace

ReportSentOnInterrupt::ReportSentOnInterrupt(int planned) {
  sent_so_far = 0;
  planned_requests = planned;
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  for (const int number : kSignals) sigaddset(&action.sa_mask, number);
  for (std::size_t i = 0; i < kCount; ++i) {
    installed[i] = sigaction(kSignals[i], nullptr, &previous[i]) == 0 &&
                   previous[i].sa_handler != SIG_IGN &&
                   sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

ReportSentOnInterrupt::~ReportSentOnInterrupt() {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (installed[i]) sigaction(kSignals[i], &previous[i], nullptr);
  }
}

void ReportSentOnInterrupt::SetSent(int sent) { sent_so_far = sent; }

}  // namespace ossimar
