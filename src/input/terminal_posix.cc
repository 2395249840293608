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
// Signals whose default action ends the process: the terminal is put back
// first. SIGQUIT's default would also write a core file, but core dumps are
// switched off for the whole run.
constexpr std::array<int, 4> kRestoringSignals = {SIGINT, SIGTERM, SIGHUP,
                                                  SIGQUIT};
// Stopping and continuing: the terminal is put back while the process is
// stopped and the password mode taken up again when it continues.
constexpr std::array<int, 2> kJobControlSignals = {SIGTSTP, SIGCONT};
constexpr std::size_t kHandledSignals =
    kRestoringSignals.size() + kJobControlSignals.size();

// Read by the signal handlers, so kept outside the object and written only
// while the handlers are not installed.
struct termios g_saved_mode;
struct termios g_password_mode;
volatile sig_atomic_t g_in_password_mode = 0;

void BlockHandledSignals(sigset_t& set) {
  sigemptyset(&set);
  for (int signal_number : kRestoringSignals) sigaddset(&set, signal_number);
  for (int signal_number : kJobControlSignals) sigaddset(&set, signal_number);
}

// Puts the saved mode back, also from a job in the background: there the
// system would stop the process for changing the terminal (SIGTTOU), even
// in a handler of a signal that is to end it, and again on every continue.
void RestoreSavedMode() {
  sigset_t tty_output;
  sigset_t previous;
  sigemptyset(&tty_output);
  sigaddset(&tty_output, SIGTTOU);
  sigprocmask(SIG_BLOCK, &tty_output, &previous);
  tcsetattr(kStdin, TCSANOW, &g_saved_mode);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Puts the terminal back before the signal ends the process the way it
// would have without us.
void RestoreAndReraise(int signal_number) {
  const int saved_errno = errno;
  RestoreSavedMode();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  // Delivered as soon as the handler returns and the signal is unblocked.
  raise(signal_number);
  errno = saved_errno;
}

// Continued after a stop, in the foreground: echo goes off again. A process
// continued in the background leaves the terminal to the shell; it stops
// again when it reads, and is continued in the foreground later.
void ReenterPasswordMode(int) {
  const int saved_errno = errno;
  if (g_in_password_mode && tcgetpgrp(kStdin) == getpgrp()) {
    tcsetattr(kStdin, TCSANOW, &g_password_mode);
  }
  errno = saved_errno;
}

// Ctrl+Z: the shell gets its terminal back as it gave it, then the process
// stops the way it would have without us.
void RestoreAndStop(int signal_number) {
  const int saved_errno = errno;
  RestoreSavedMode();

  struct sigaction ours {};
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, &ours);

  raise(signal_number);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal_number);
  // The stop happens here, once the signal is unblocked.
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);

  sigaction(signal_number, &ours, nullptr);
  // SIGCONT's handler runs only after this one returns. A process group
  // that no one could continue (an orphaned one) is not stopped at all,
  // and reads on: echo goes off again here in both cases.
  ReenterPasswordMode(SIGCONT);
  errno = saved_errno;
}

std::string SystemError(int error_number) { return strerror(error_number); }

class PosixTerminal : public Terminal {
 public:
  ~PosixTerminal() override { Restore(); }

  bool IsTerminal() const override { return isatty(kStdin) == 1; }

  Status EnterPasswordMode() override {
    if (changed_) return {};
    struct termios mode;
    if (tcgetattr(kStdin, &mode) != 0) return Fail(SystemError(errno));
    g_saved_mode = mode;

    // Signals stay on so that Ctrl+C still interrupts the prompt.
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
    mode.c_lflag |= ISIG;
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    g_password_mode = mode;
    InstallHandlers();
    g_in_password_mode = 1;
    if (tcsetattr(kStdin, TCSANOW, &mode) != 0) {
      const int error_number = errno;
      g_in_password_mode = 0;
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
    // No handler may switch echo off again after this point.
    g_in_password_mode = 0;
    RestoreSavedMode();
    RestoreHandlers();
    changed_ = false;
  }

  bool LineFeedEndsEntry() const override { return true; }

 private:
  void InstallHandlers() {
    struct sigaction action {};
    BlockHandledSignals(action.sa_mask);
    std::size_t slot = 0;
    auto install = [&](int signal_number, void (*handler)(int)) {
      struct sigaction& previous = previous_[slot++];
      sigaction(signal_number, nullptr, &previous);
      // A signal the caller chose to ignore stays ignored.
      if (previous.sa_handler == SIG_IGN &&
          (previous.sa_flags & SA_SIGINFO) == 0) {
        return;
      }
      action.sa_handler = handler;
      sigaction(signal_number, &action, nullptr);
    };
    for (int signal_number : kRestoringSignals) {
      install(signal_number, RestoreAndReraise);
    }
    install(SIGTSTP, RestoreAndStop);
    install(SIGCONT, ReenterPasswordMode);
  }

  void RestoreHandlers() {
    std::size_t slot = 0;
    for (int signal_number : kRestoringSignals) {
      sigaction(signal_number, &previous_[slot++], nullptr);
    }
    for (int signal_number : kJobControlSignals) {
      sigaction(signal_number, &previous_[slot++], nullptr);
    }
  }

  bool changed_ = false;
  std::array<struct sigaction, kHandledSignals> previous_{};
};

}  // namespace

std::unique_ptr<Terminal> MakeStdinTerminal() {
  return std::make_unique<PosixTerminal>();
}

}  // namespace ossimar
