#include <signal.h>
#include <unistd.h>

#include <csignal>

#include "progress/erase_on_interrupt.h"
#include "util/signals_posix.h"

namespace ossimar {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kMaxColumns = 255;

constinit SignalHandlers handlers;
volatile std::sig_atomic_t columns = 0;

// The terminal echoes Ctrl+C as "^C" where the cursor stood, after the
// countdown: two more columns.
constexpr int kEcho = 2;

void OnSignal(int number) {
  // Only what is safe in a signal handler: write, then PassOn.
  char blank[kMaxColumns + kEcho + 2];
  std::size_t length = 0;
  blank[length++] = '\r';
  for (int i = 0; i < columns + kEcho; ++i) blank[length++] = ' ';
  blank[length++] = '\r';
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, blank, length);
  handlers.PassOn(number);
}

}  // namespace

EraseOnInterrupt::EraseOnInterrupt() {
  columns = 0;
  handlers.Install(kSignals, &OnSignal);
}

EraseOnInterrupt::~EraseOnInterrupt() { handlers.Restore(); }

void EraseOnInterrupt::SetColumns(std::size_t count) {
  columns = static_cast<std::sig_atomic_t>(count < kMaxColumns ? count
                                                               : kMaxColumns);
}

}  // namespace ossimar
