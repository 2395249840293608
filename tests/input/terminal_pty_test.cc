// Drives the real prompt on standard input through a pseudo-terminal, in a
// child process, the way a user at a terminal would.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "cli/platform.h"
#include "input/password.h"

namespace ossimar {
namespace {

using Clock = std::chrono::steady_clock;

// Every wait is bounded so that a broken prompt fails the test instead of
// hanging it.
constexpr std::chrono::seconds kPatience(10);
constexpr char kPromptOnTerminal[] = "Please enter your password: \r\n";
constexpr char kEndMarker[] = "END";
constexpr char kShellPrompt[] = "shell> ";

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xf]);
  }
  return hex;
}

void WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    done += static_cast<std::size_t>(count);
  }
}

void DoNothing(int) {}

struct ChildOptions {
  int in_fd;
  int out_fd;
  bool controlling_terminal;
  bool ignore_hangup = false;
  // Whether the prompt runs as a job of a shell: in a process group of its
  // own, in the foreground, with the session's leader as its parent. Only
  // such a group can be stopped; the system does not stop an orphaned one.
  // The job's process ID is written to this descriptor.
  int job_pid_fd = -1;
};

// Plays the shell: makes `job` a foreground process group of the session
// and waits for it to end.
[[noreturn]] void RunShell(pid_t job, int job_pid_fd) {
  setpgid(job, job);
  tcsetpgrp(0, job);
  const std::string pid_text = std::to_string(job) + "\n";
  WriteAll(job_pid_fd, pid_text);
  int status = 0;
  while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
  }
  _exit(0);
}

// The child's whole life: prompt on its standard input, then report the
// outcome and whether its signal handlers came back as they were.
[[noreturn]] void RunPrompt(const ChildOptions& options, int report_fd) {
  setsid();
  if (options.controlling_terminal) ioctl(options.in_fd, TIOCSCTTY, 0);
  dup2(options.in_fd, 0);
  dup2(options.out_fd, 1);
  // As the program does at start: a SIGQUIT row must leave no core file.
  DisableCoreDumps();

  if (options.job_pid_fd >= 0) {
    const pid_t job = fork();
    if (job > 0) RunShell(job, options.job_pid_fd);
    if (job < 0) _exit(1);
    setpgid(0, 0);
    while (tcgetpgrp(0) != getpgrp()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, DoNothing);
  signal(SIGHUP, options.ignore_hangup ? SIG_IGN : SIG_DFL);
  signal(SIGQUIT, SIG_DFL);
  signal(SIGTSTP, SIG_DFL);
  signal(SIGCONT, SIG_DFL);
  constexpr std::array<int, 6> kSignals = {SIGINT,  SIGTERM, SIGHUP,
                                           SIGQUIT, SIGTSTP, SIGCONT};
  std::array<struct sigaction, kSignals.size()> before{};
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    sigaction(kSignals[i], nullptr, &before[i]);
  }

  Result<SecretString> password =
      askForPassword(*MakeStdinTerminal(), std::cout);
  std::cout << kEndMarker << std::flush;

  std::string report = password ? "password " + Hex(std::string(*password))
                                : "error " + password.error().message();
  bool handlers_kept = true;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction after {};
    sigaction(kSignals[i], nullptr, &after);
    handlers_kept = handlers_kept && after.sa_handler == before[i].sa_handler;
  }
  report += handlers_kept ? "\nhandlers kept" : "\nhandlers changed";
  WriteAll(report_fd, report);
  _exit(0);
}

class StdinTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0)
        << strerror(errno);
    ASSERT_EQ(tcgetattr(slave_, &original_), 0);
    ASSERT_NE(original_.c_lflag & ECHO, 0u);
    ASSERT_NE(original_.c_lflag & ICANON, 0u);
  }

  void TearDown() override {
    if (job_pid_ > 0) kill(job_pid_, SIGKILL);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_, report_}) {
      if (fd >= 0) close(fd);
    }
  }

  void Start(const ChildOptions& options) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    std::cout.flush();
    std::fflush(nullptr);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      close(master_);
      close(report[0]);
      RunPrompt(options, report[1]);
    }
    close(report[1]);
    report_ = report[0];
  }

  void StartOnTerminal(bool ignore_hangup = false) {
    DiscardStaleInput();
    Start({slave_, slave_, /*controlling_terminal=*/true, ignore_hangup});
  }

  // Starts the prompt as a job under a shell of the test's own; job_pid_
  // is then the process at the prompt.
  void StartAsJob() {
    DiscardStaleInput();
    int job_pid[2];
    ASSERT_EQ(pipe(job_pid), 0);
    Start({slave_, slave_, /*controlling_terminal=*/true,
           /*ignore_hangup=*/false, job_pid[1]});
    close(job_pid[1]);
    std::string text;
    ReadUntil(job_pid[0], "\n", text);
    close(job_pid[0]);
    ASSERT_TRUE(text.ends_with("\n")) << "no job started: [" << text << "]";
    job_pid_ = std::stoi(text);
  }

  void DiscardStaleInput() {
    // Nothing left over from an earlier child may reach the next one.
    tcflush(slave_, TCIOFLUSH);
    pollfd ready{master_, POLLIN, 0};
    char stale[256];
    while (poll(&ready, 1, 0) > 0 && read(master_, stale, sizeof(stale)) > 0) {
    }
  }

  // Bytes the job has read so far, as the system counts them; -1 when the
  // count cannot be read.
  long long BytesReadByJob() const {
    std::ifstream io("/proc/" + std::to_string(job_pid_) + "/io");
    std::string field;
    long long count = -1;
    while (io >> field >> count) {
      if (field == "rchar:") return count;
    }
    return -1;
  }

  // Waits until the job has read `count` more bytes than `before`. The
  // terminal hands typed bytes to its line discipline asynchronously, and
  // only bytes already handed over were typed with echo off: a mode change
  // that overtakes them would echo them.
  ::testing::AssertionResult WaitUntilJobRead(long long before,
                                              std::size_t count) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    long long now = BytesReadByJob();
    while (now >= 0 && now < before + static_cast<long long>(count) &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      now = BytesReadByJob();
    }
    if (now >= before + static_cast<long long>(count)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "the job read " << now - before << " of " << count << " bytes";
  }

  // Whether the job is stopped, as the system shows it; false when it did
  // not stop in time.
  bool WaitUntilStopped() {
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      std::ifstream stat("/proc/" + std::to_string(job_pid_) + "/stat");
      std::string pid_field, name, state;
      // The name is in parentheses and has no space in this program.
      if (stat >> pid_field >> name >> state && state == "T") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Reads `fd` into `transcript` until it ends with `wanted`, or the
  // writer closes, or patience runs out.
  static void ReadUntil(int fd, const std::string& wanted,
                        std::string& transcript) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (!transcript.ends_with(wanted)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      if (left.count() <= 0) return;
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[256];
      const ssize_t count = read(fd, buffer, sizeof(buffer));
      if (count <= 0) return;
      transcript.append(buffer, static_cast<std::size_t>(count));
    }
  }

  // Waits until the child has switched echo off, so that typing cannot race
  // the mode change.
  ::testing::AssertionResult WaitForPasswordMode() {
    std::string transcript;
    ReadUntil(master_, kPromptOnTerminal, transcript);
    if (transcript != kPromptOnTerminal) {
      return ::testing::AssertionFailure()
             << "terminal showed [" << transcript << "]";
    }
    return WaitForEchoOff();
  }

  ::testing::AssertionResult WaitForEchoOff() {
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      termios mode{};
      tcgetattr(slave_, &mode);
      if ((mode.c_lflag & ECHO) == 0) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ::testing::AssertionFailure() << "echo never went off";
  }

  std::string Report() {
    std::string report;
    ReadUntil(report_, "\nhandlers kept", report);
    // A changed handler shows up as the whole text, not as a timeout.
    return report;
  }

  // The child's wait status, or -1 when it did not end in time.
  int WaitForExit() {
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  // Starts an interactive bash with job control on the terminal. Without
  // line editing the terminal keeps the shell's own mode at its prompt.
  void StartShell() {
    DiscardStaleInput();
    std::cout.flush();
    std::fflush(nullptr);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      close(master_);
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      for (int fd = 0; fd <= 2; ++fd) dup2(slave_, fd);
      setenv("PS1", kShellPrompt, 1);
      setenv("TERM", "dumb", 1);
      setenv("HISTFILE", "/dev/null", 1);
      unsetenv("PROMPT_COMMAND");
      unsetenv("OSSIMAR_PASSWORD");
      unsetenv("OSSIMAR_PASSWORD_FILE");
      execl("/bin/bash", "bash", "--norc", "--noprofile", "--noediting", "-i",
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  // Waits for the shell's next prompt; returns what the terminal showed.
  std::string ShellOutput() {
    std::string shown;
    ReadUntil(master_, kShellPrompt, shown);
    return shown;
  }

  // The process whose parent is `parent`, as the system lists them; -1
  // when there is none.
  static pid_t ChildOf(pid_t parent) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // After the name in parentheses: the state, then the parent.
      const std::size_t name_end = line.rfind(')');
      if (name_end == std::string::npos) continue;
      std::istringstream rest(line.substr(name_end + 1));
      std::string state;
      pid_t ppid = -1;
      if (rest >> state >> ppid && ppid == parent) return std::stoi(name);
    }
    return -1;
  }

  void ExpectModeRestored() {
    termios mode{};
    ASSERT_EQ(tcgetattr(slave_, &mode), 0);
    EXPECT_NE(mode.c_lflag & ECHO, 0u);
    EXPECT_NE(mode.c_lflag & ICANON, 0u);
    EXPECT_EQ(mode.c_lflag, original_.c_lflag);
    EXPECT_EQ(mode.c_cc[VMIN], original_.c_cc[VMIN]);
  }

  int master_ = -1;
  int slave_ = -1;
  int report_ = -1;
  pid_t pid_ = -1;
  pid_t job_pid_ = -1;
  termios original_{};
};

TEST_F(StdinTerminalTest, TypedPasswordIsEditedAndNotEchoed) {
  const struct {
    const char* name;
    std::string typed;
    std::string password;
  } cases[] = {
      {"backspace erases",
       "ab\x08"
       "c\r",
       "ac"},
      {"DEL erases",
       "abc\x7f\x7f"
       "d\r",
       "ad"},
      {"line feed ends", "pw\n", "pw"},
      {"Enter at once", "\r", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOnTerminal();
    ASSERT_TRUE(WaitForPasswordMode());

    WriteAll(master_, c.typed);

    EXPECT_EQ(Report(), "password " + Hex(c.password) + "\nhandlers kept");
    std::string shown;
    ReadUntil(master_, kEndMarker, shown);
    // Nothing typed shows, and the next output starts on the typing line.
    EXPECT_EQ(shown, kEndMarker);
    const int status = WaitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ExpectModeRestored();
    close(report_);
    report_ = -1;
  }
}

TEST_F(StdinTerminalTest, SignalAtThePromptRestoresTheTerminal) {
  const struct {
    const char* name;
    int signal_number;
    bool typed_at_terminal;
  } cases[] = {
      {"Ctrl+C typed", SIGINT, true},
      {"SIGTERM over a handler of the program's own", SIGTERM, false},
      {"SIGHUP", SIGHUP, false},
      {"Ctrl+\\ typed", SIGQUIT, true},
      {"SIGQUIT", SIGQUIT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOnTerminal();
    ASSERT_TRUE(WaitForPasswordMode());
    WriteAll(master_, "half");

    if (c.typed_at_terminal) {
      WriteAll(master_, std::string(1, original_.c_cc[c.signal_number == SIGQUIT
                                                           ? VQUIT
                                                           : VINTR]));
    } else {
      kill(pid_, c.signal_number);
    }

    const int status = WaitForExit();
    ASSERT_NE(status, -1) << "the child did not end";
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal_number);
    EXPECT_FALSE(WCOREDUMP(status)) << "a core file was written";
    ExpectModeRestored();
    EXPECT_EQ(Report(), "");
    close(report_);
    report_ = -1;
  }
}

TEST_F(StdinTerminalTest, StoppedAtThePromptTheTerminalIsTheShellsAgain) {
  const struct {
    const char* name;
    std::string before_stop;
    bool typed_at_terminal;
    std::string after_continue;
  } cases[] = {
      // The terminal throws away unread input when it sends a signal, so
      // Ctrl+Z comes first there.
      {"Ctrl+Z typed", "", true, "abc\r"},
      {"SIGTSTP after typing", "ab", false, "c\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartAsJob();
    ASSERT_GT(job_pid_, 0);
    ASSERT_TRUE(WaitForPasswordMode());
    const long long read_before = BytesReadByJob();
    ASSERT_GE(read_before, 0) << "no read count for the job";
    WriteAll(master_, c.before_stop);
    ASSERT_TRUE(WaitUntilJobRead(read_before, c.before_stop.size()));

    if (c.typed_at_terminal) {
      WriteAll(master_, std::string(1, original_.c_cc[VSUSP]));
    } else {
      kill(job_pid_, SIGTSTP);
    }
    ASSERT_TRUE(WaitUntilStopped());
    // While stopped, the shell has its terminal as it gave it.
    ExpectModeRestored();

    // What a shell's fg does: the job is in the foreground already.
    kill(job_pid_, SIGCONT);
    const Clock::time_point deadline = Clock::now() + kPatience;
    termios mode{};
    while (tcgetattr(slave_, &mode) == 0 && (mode.c_lflag & ECHO) != 0 &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(mode.c_lflag & (ECHO | ICANON), 0u) << "no password mode again";

    WriteAll(master_, c.after_continue);
    EXPECT_EQ(Report(), "password " + Hex("abc") + "\nhandlers kept");
    std::string shown;
    ReadUntil(master_, kEndMarker, shown);
    EXPECT_EQ(shown, kEndMarker);
    const int status = WaitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ExpectModeRestored();
    close(report_);
    report_ = -1;
    job_pid_ = -1;
  }
}

TEST_F(StdinTerminalTest, BackgroundJobAtThePromptEndsBySignal) {
  const struct {
    const char* name;
    std::string kill;
    int signal_number;
  } cases[] = {
      {"kill", "kill %1", SIGTERM},
      {"kill -INT", "kill -INT %1", SIGINT},
      {"kill -HUP", "kill -HUP %1", SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartShell();
    const std::string greeting = ShellOutput();
    ASSERT_TRUE(greeting.ends_with(kShellPrompt)) << greeting;
    termios shell_mode{};
    ASSERT_EQ(tcgetattr(slave_, &shell_mode), 0);

    WriteAll(master_, std::string(OSSIMAR_BINARY) +
                          " delete -skipRouterRequest -hostURL "
                          "https://127.0.0.1:9 -u admin@example.com -tenantID "
                          "11111111-2222-3333-4444-555555555555\n");
    std::string shown;
    ReadUntil(master_, kPromptOnTerminal, shown);
    ASSERT_TRUE(shown.ends_with(kPromptOnTerminal)) << shown;
    ASSERT_TRUE(WaitForEchoOff());
    job_pid_ = ChildOf(pid_);
    ASSERT_GT(job_pid_, 0) << "no job under the shell";

    WriteAll(master_, std::string(1, shell_mode.c_cc[VSUSP]));
    ASSERT_TRUE(WaitUntilStopped());
    shown = ShellOutput();
    ASSERT_TRUE(shown.ends_with(kShellPrompt)) << shown;
    WriteAll(master_, "bg\n");
    shown = ShellOutput();
    ASSERT_TRUE(shown.ends_with(kShellPrompt)) << shown;
    // In the background it stops again as soon as it reads the terminal.
    ASSERT_TRUE(WaitUntilStopped());

    // bash itself continues a stopped job only after TERM and HUP, and only
    // once it has seen the stop: continue it in every row.
    WriteAll(master_, c.kill +
                          "; kill -CONT %1; wait -f %1; echo \"ended $?\"\n");

    // The shell may report the job's end before or after the line of echo.
    const std::string ended =
        "\r\nended " + std::to_string(128 + c.signal_number) + "\r\n";
    shown = ShellOutput();
    ASSERT_NE(shown.find(ended), std::string::npos)
        << "the job did not end: [" << shown << "]";
    job_pid_ = -1;
    ASSERT_TRUE(shown.ends_with(kShellPrompt)) << shown;
    termios mode{};
    ASSERT_EQ(tcgetattr(slave_, &mode), 0);
    EXPECT_EQ(mode.c_iflag, shell_mode.c_iflag);
    EXPECT_EQ(mode.c_oflag, shell_mode.c_oflag);
    EXPECT_EQ(mode.c_cflag, shell_mode.c_cflag);
    EXPECT_EQ(mode.c_lflag, shell_mode.c_lflag);
    EXPECT_EQ(std::string(std::begin(mode.c_cc), std::end(mode.c_cc)),
              std::string(std::begin(shell_mode.c_cc),
                          std::end(shell_mode.c_cc)));

    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

TEST_F(StdinTerminalTest, IgnoredHangupStaysIgnored) {
  StartOnTerminal(/*ignore_hangup=*/true);
  ASSERT_TRUE(WaitForPasswordMode());

  kill(pid_, SIGHUP);
  WriteAll(master_, "ok\r");

  EXPECT_EQ(Report(), "password " + Hex("ok") + "\nhandlers kept");
  const int status = WaitForExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ExpectModeRestored();
}

TEST_F(StdinTerminalTest, InputThatIsNotATerminalFailsAfterThePrompt) {
  const struct {
    const char* name;
    bool from_pipe;
  } cases[] = {
      {"pipe", true},
      {"null device", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int input[2] = {-1, -1};
    if (c.from_pipe) {
      // A password cannot be fed through a pipe.
      ASSERT_EQ(pipe(input), 0);
      WriteAll(input[1], "secret\r");
      close(input[1]);
    } else {
      input[0] = open("/dev/null", O_RDONLY);
      ASSERT_GE(input[0], 0);
    }
    int output[2];
    ASSERT_EQ(pipe(output), 0);

    Start({input[0], output[1], /*controlling_terminal=*/false});
    close(input[0]);
    close(output[1]);

    std::string shown;
    ReadUntil(output[0], kEndMarker, shown);
    close(output[0]);
    EXPECT_EQ(shown,
              std::string("Please enter your password: \n") + kEndMarker);
    EXPECT_EQ(Report(),
              std::string("error ") + strerror(ENOTTY) + "\nhandlers kept");
    const int status = WaitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(report_);
    report_ = -1;
  }
}

}  // namespace
}  // namespace ossimar
