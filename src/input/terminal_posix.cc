#include <errno.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "input/password.h"
#include "input/terminal.h"

namespace ossimar {
namespace {

constexpr int kStdin = 0;
constexpr std::array<int, 3> kRestoringSignals = {SIGINT, SIGTERM, SIGHUP};

// Read by the signal handler, so kept outside the object and written only
// before the handlers are installed.
struct termios g_saved_mode;

// Puts the terminal back before the signal ends the process the way it
// would have without us.
void RestoreAndReraise(int signal_number) {
  const int saved_errno = errno;
  tcsetattr(kStdin, TCSANOW, &g_saved_mode);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  // Delivered as soon as the handler returns and the signal is unblocked.
  raise(signal_number);
  errno = saved_errno;
}

std::string SystemError(int error_number) { return strerror(error_number); }

class PosixTerminal : public Terminal {
 public:
  ~PosixTerminal() override { Restore(); }

  Status EnterPasswordMode() override {
    if (changed_) return {};
    struct termios mode;
    if (tcgetattr(kStdin, &mode) != 0) return Fail(SystemError(errno));
    g_saved_mode = mode;
    InstallHandlers();

    // Signals stay on so that Ctrl+C still interrupts the prompt.
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
    mode.c_lflag |= ISIG;
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (tcsetattr(kStdin, TCSANOW, &mode) != 0) {
      const int error_number = errno;
      RestoreHandlers();
      return Fail(SystemError(error_number));
    }
    changed_ = true;
    return {};
  }

  Result<std::optional<unsigned char>> ReadByte() override {
    unsigned char byte = 0;
    while (true) {
      const ssize_t count = read(kStdin, &byte, 1);
      if (count == 1) return std::optional<unsigned char>(byte);
      if (count == 0) return std::optional<unsigned char>();
      if (errno != EINTR) return Fail(SystemError(errno));
    }
  }

  void Restore() override {
    if (!changed_) return;
    tcsetattr(kStdin, TCSANOW, &g_saved_mode);
    RestoreHandlers();
    changed_ = false;
  }

  bool LineFeedEndsEntry() const override { return true; }

 private:
  void InstallHandlers() {
    struct sigaction action {};
    action.sa_handler = RestoreAndReraise;
    sigemptyset(&action.sa_mask);
    for (int signal_number : kRestoringSignals) {
      sigaddset(&action.sa_mask, signal_number);
    }
    for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
      sigaction(kRestoringSignals[i], nullptr, &previous_[i]);
      // A signal the caller chose to ignore stays ignored.
      if (previous_[i].sa_handler == SIG_IGN &&
          (previous_[i].sa_flags & SA_SIGINFO) == 0) {
        continue;
      }
      sigaction(kRestoringSignals[i], &action, nullptr);
    }
  }

  void RestoreHandlers() {
    for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
      sigaction(kRestoringSignals[i], &previous_[i], nullptr);
    }
  }

  bool changed_ = false;
  std::array<struct sigaction, kRestoringSignals.size()> previous_{};
};

}  // namespace

std::unique_ptr<Terminal> MakeStdinTerminal() {
  return std::make_unique<PosixTerminal>();
}

}  // namespace ossimar
