#include <signal.h>
#include <unistd.h>

#include <csignal>

#include "progress/erase_on_interrupt.h"

namespace ossimar {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kMaxColumns = 255;

constexpr std::size_t kCount = sizeof kSignals / sizeof kSignals[0];

struct sigaction previous[kCount];
// Ignored signals are left alone: they end nothing.
bool installed[kCount];
volatile std::sig_atomic_t columns = 0;

// The terminal echoes Ctrl+C as "^C" where the cursor stood, after the
// countdown: two more columns.
constexpr int kEcho = 2;

void OnSignal(int number) {
  // Only what is safe in a signal handler: write, sigaction, raise.
  char blank[kMaxColumns + kEcho + 2];
  std::size_t length = 0;
  blank[length++] = '\r';
  for (int i = 0; i < columns + kEcho; ++i) blank[length++] = ' ';
  blank[length++] = '\r';
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, blank, length);
  for (std::size_t i = 0; i < kCount; ++i) {
    if (kSignals[i] == number) sigaction(number, &previous[i], nullptr);
  }
  // Delivered once this handler returns, with the earlier disposition.
  raise(number);
}

}  // namespace

EraseOnInterrupt::EraseOnInterrupt() {
  columns = 0;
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

EraseOnInterrupt::~EraseOnInterrupt() {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (installed[i]) sigaction(kSignals[i], &previous[i], nullptr);
  }
}

void EraseOnInterrupt::SetColumns(std::size_t count) {
  columns = static_cast<std::sig_atomic_t>(count < kMaxColumns ? count
                                                               : kMaxColumns);
}

}  // namespace ossimar
