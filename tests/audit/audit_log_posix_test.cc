// What only POSIX systems have: FIFOs, sockets, symbolic links, devices,
// and a file size limit that makes a write stop part way, as a full disk
// does.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit_log.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace ossimar {
namespace {

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Opens `fifo` for reading after a few seconds unless let go first, so
// that an open that waits for a reader ends (and fails the test) instead
// of hanging it.
class FifoReader {
 public:
  explicit FifoReader(std::string fifo)
      : thread_([this, fifo = std::move(fifo)] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_.wait_for(lock, std::chrono::seconds(5),
                              [this] { return let_go_; })) {
            fd_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
          }
        }) {}
  ~FifoReader() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      let_go_ = true;
    }
    done_.notify_all();
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool let_go_ = false;
  int fd_ = -1;
  std::thread thread_;
};

TEST(AuditLogPosixTest, OnlyARegularFileOrACharacterDeviceThatIsNotTheFleet) {
  testing::TempDir dir;
  const std::string fleet = dir.Write("fleet.toml", "user = \"a@b.test\"\n");
  const std::string fifo = (dir.path() / "audit.fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = (dir.path() / "audit.sock").string();
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address),
                 sizeof address),
            0);
  const auto link_to = [&](const std::string& name, const std::string& to) {
    const std::string link = (dir.path() / name).string();
    std::filesystem::create_symlink(to, link);
    return link;
  };
  const std::string fleet_link = link_to("fleet-link.toml", fleet);
  const std::string link_of_link = link_to("link-of-link", fleet_link);
  const std::string fifo_link = link_to("fifo-link", fifo);
  const std::string log_link =
      link_to("audit-link.jsonl", (dir.path() / "audit.jsonl").string());
  const std::string not_a_file =
      ", neither a regular file nor a character device";
  struct Case {
    std::string path;
    // Empty when the log opens.
    std::string why;
    // Why a record cannot be appended to one that opens; empty when it can.
    std::string append_error = "";
  };
  const std::vector<Case> cases = {
      {fifo, "it is a FIFO" + not_a_file},
      {fifo_link, "it is a FIFO" + not_a_file},
      {socket_path, "it is a socket" + not_a_file},
      {fleet_link, "it is the fleet file " + Quote(fleet)},
      {link_of_link, "it is the fleet file " + Quote(fleet)},
      {log_link, ""},
      {"/dev/null", ""},
      {"/dev/full", "",
       "cannot write the audit log /dev/full: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FifoReader rescue(fifo);
    Result<std::unique_ptr<AuditLog>> log = AuditLog::Open(c.path, fleet);
    if (c.why.empty()) {
      ASSERT_TRUE(log) << log.error().message();
      const Status appended = (*log)->Append("{\"n\":1}");
      EXPECT_EQ(appended ? "" : appended.error().message(), c.append_error);
    } else {
      ASSERT_FALSE(log);
      EXPECT_EQ(log.error().message(),
                "cannot use " + Quote(c.path) + " as the audit log: " + c.why);
    }
  }
  close(listener);
  EXPECT_EQ(Contents(fleet), "user = \"a@b.test\"\n");
}

// Writes past the limit stop part way, as on a full disk; the process is
// not ended for them.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = nullptr;
};

TEST(AuditLogPosixTest, AWriteThatStopsPartWayLeavesTheLogAsItWas) {
  const std::string earlier =
      "{\"time\":\"2027-01-05T04:12:09Z\",\"result\":\"accepted\"}\n";
  const std::string record =
      "{\"time\":\"2027-01-05T04:12:10Z\",\"tenant_id\":"
      "\"11111111-2222-3333-4444-555555555555\",\"result\":\"sent\"}";
  // Where the disk fills: inside the record, after its first byte, and
  // before its line end.
  for (const std::size_t room : {std::size_t{10}, std::size_t{1},
                                 record.size()}) {
    SCOPED_TRACE(room);
    testing::TempDir dir;
    const std::string path = dir.Write("audit.jsonl", earlier);
    Result<std::unique_ptr<AuditLog>> log = AuditLog::Open(path);
    ASSERT_TRUE(log) << log.error().message();
    {
      FileSizeLimit full(earlier.size() + room);
      const Status written = (*log)->Append(record);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(),
                "cannot write the audit log " + path + ": short write");
    }
    EXPECT_EQ(Contents(path), earlier);
    // Room again: the record lands whole, on a line of its own.
    ASSERT_TRUE((*log)->Append(record));
    EXPECT_EQ(Contents(path), earlier + record + "\n");
  }
}

}  // namespace
}  // namespace ossimar
