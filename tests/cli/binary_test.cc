// Runs the built program for the outcomes that need neither a terminal nor
// the network, and checks exactly what a user or a script would see.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <regex>
#include <string>
#include <vector>

#include "cli/help_text.h"
#include "cli/listings.h"

namespace ossimar {
namespace {

using testing::kDeleteListing;
using testing::kFaviconListing;
using testing::kSetListing;

struct Outcome {
  // Stays -1 when the program could not be started or did not exit normally. An exit status lies
  // between 0 and 255, so -1 cannot match an expected one.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with `args`, standard input from /dev/null, and
// collects both output streams until it exits.
Outcome RunProgram(const std::vector<std::string>& args) {
  Outcome outcome;
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the started program. The copies that dup2
  // makes on descriptors 1 and 2 do not carry the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return outcome;
  }
  std::vector<std::string> argv_text = {OSSIMAR_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_text, which must not be changed or resized before
  // execv. The null pointer added below marks the end of the list.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_pipe[1], 1) < 0 ||
        dup2(err_pipe[1], 2) < 0) {
      // _exit ends the child without running the exit handlers or flushing the stdio buffers it
      // copied from the test process.
      _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must give up its write ends, or the pipes would never report end of file and the
  // loop below would run into its timeout.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    close(out_pipe[0]);
    close(err_pipe[0]);
    return outcome;
  }

  std::array<pollfd, 2> fds = {pollfd{out_pipe[0], POLLIN, 0},
                               pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&outcome.out, &outcome.err};
  int open_fds = 2;
  while (open_fds > 0) {
    // Waiting on both pipes at once keeps the program from blocking on a full pipe while the test
    // reads the other one.
    if (poll(fds.data(), fds.size(), 10000) <= 0) {
      ADD_FAILURE() << "no output for 10 s";
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, hang-up included, which then returns 0 once the pipe is
      // drained.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor, so a finished stream no longer wakes the
        // loop.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }

  int wait_status = 0;
  if (waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status)) {
    outcome.status = WEXITSTATUS(wait_status);
  }
  return outcome;
}

struct BinaryCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

TEST(BinaryTest, FrontEndOutcomes) {
  const std::string help = std::string(kHelpText) + "\n";
  const std::string listings =
      std::string(kSetListing) + kDeleteListing + kFaviconListing;
  const BinaryCase cases[] = {
      {{}, 2, "set/delete/favicon sub command is required\n" + help, listings},
      {{"Set"}, 2, help, listings},
      {{"set", "-h"}, 0, "", kSetListing},
      {{"delete", "-x"},
       2,
       "",
       std::string("flag provided but not defined: -x\n") + kDeleteListing},
      {{"favicon", "-icon"},
       2,
       "",
       std::string("flag needs an argument: -icon\n") + kFaviconListing},
  };
  for (const BinaryCase& c : cases) {
    std::string trace = "ossimar";
    for (const std::string& arg : c.args) trace += " " + arg;
    SCOPED_TRACE(trace);

    const Outcome outcome = RunProgram(c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
}

// The version of this build, then the versions that the loaded libcurl
// reports for itself and for the TLS library it was built with.
TEST(BinaryTest, VersionLine) {
  // A pattern is used because the library versions depend on the machine. The \S* allows a suffix,
  // as in OpenSSL/1.1.1w, and regex_match must cover the whole output, newline included.
  const std::regex line(
      std::string("ossimar ") + OSSIMAR_VERSION +
      R"( \(libcurl \d+\.\d+\.\d+, OpenSSL/\d+\.\d+\.\d+\S*\)\n)");
  for (const char* word : {"--version", "-version"}) {
    SCOPED_TRACE(word);
    const Outcome outcome = RunProgram({word});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(std::regex_match(outcome.out, line)) << outcome.out;
    EXPECT_EQ(outcome.err, "");
  }
}

}  // namespace
}  // namespace ossimar
