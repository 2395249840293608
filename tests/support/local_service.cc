#include "support/local_service.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace ossimar::testing {
namespace {

int runAndWait(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

LocalService::LocalService(const std::string& python,
                           const std::string& source_dir,
                           const std::vector<std::string>& extra_args)
    : python_(python),
      script_(source_dir + "/tools/local-service/local_service.py") {
  const std::string ready_file = (state_.path() / "port").string();
  std::vector<std::string> argv = {python_,
                                   script_,
                                   "serve",
                                   "--state-dir",
                                   (state_.path() / "state").string(),
                                   "--ready-file",
                                   ready_file};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // Its per-request log is not part of what the tests look at.
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file(ready_file);
    if (file >> port_ && port_ > 0) break;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("local service exited at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (port_ <= 0) throw std::runtime_error("local service did not start");
  // The service makes its CA at start.
  ClientOptions options;
  options.extra_ca_file = ca_file();
  control_client_ = std::make_unique<Client>(options);
}

LocalService::~LocalService() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string LocalService::entry_url() const {
  return "https://localhost:" + std::to_string(port_);
}

std::string LocalService::ca_file() const {
  return (state_.path() / "state" / "ca.pem").string();
}

std::pair<std::string, std::string> LocalService::Issue(
    const std::string& name) const {
  const std::string cert = (state_.path() / (name + ".crt")).string();
  const std::string key = (state_.path() / (name + ".key")).string();
  const int status = runAndWait({python_, script_, "issue", "--state-dir",
                                 (state_.path() / "state").string(), "--name",
                                 name, "--out-cert", cert, "--out-key", key});
  if (status != 0) throw std::runtime_error("issuing a certificate failed");
  return {cert, key};
}

nlohmann::json LocalService::Control(const std::string& method,
                                     const std::string& path,
                                     const nlohmann::json& body) {
  Result<Request> request =
      NewRequest(method, entry_url() + "/_control/" + path,
                 body.is_null() ? SecretString() : SecretString(body.dump()));
  if (!request) throw std::runtime_error(request.error().message());
  Result<Response> answer = control_client_->Do(*request);
  if (!answer) throw std::runtime_error(answer.error().message());
  if (answer->status_code >= 300) {
    throw std::runtime_error("control request failed: " + std::string(answer->body));
  }
  if (answer->body.empty()) return nullptr;
  return nlohmann::json::parse(answer->body);
}

}  // namespace ossimar::testing
