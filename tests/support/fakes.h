#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "client/http_client.h"
#include "input/terminal.h"
#include "util/clock.h"

namespace ossimar::testing {

/// An HTTPClient that answers from a script and records every request and
/// every settings change it was given. A scripted redirect is followed as
/// Client follows one: the next request is built by the same policy and
/// the installed hook is asked with the same `via`.
class ScriptedHTTPClient : public HTTPClient {
 public:
  /// Queues the answer to the next request. A request that asks for the
  /// presented leaf certificate gets `presented_leaf_der` with it, as if
  /// the server had presented that certificate alone.
  void Answer(int status_code, std::string body = "",
              std::string presented_leaf_der = "");
  /// Queues an answer without body to a request that asks for the
  /// presented certificates, as if the server had presented
  /// `presented_chain_der` (DER) and the TLS library listed them in that
  /// order. Only the list is filled in: who needs the leaf must pick it.
  void AnswerPresenting(int status_code,
                        std::vector<std::string> presented_chain_der);
  /// Queues a whole answer (headers, presented chain) for the next request.
  void Respond(Response response);
  /// Queues a redirect with `status` to `location` for the next request.
  void Redirect(int status, std::string location);
  /// Queues a transport failure for the next request.
  void FailWith(std::string message);

  Result<Response> Do(const Request& request) override;
  /// Answers the requests from the queue in their order, without
  /// following redirects, and records them and `parallel`.
  std::vector<Result<Response>> DoMany(const std::vector<Request>& batch,
                                       int parallel) override;
  void SetCheckRedirect(CheckRedirect hook) override;
  void SetInsecureSkipVerify(bool insecure) override;
  void SetServerName(std::string name) override;

  /// Requests in the order they were sent, also those sent to follow a
  /// redirect.
  std::vector<Request> requests;
  /// The hook currently installed (empty when none).
  CheckRedirect hook;
  /// Every value given to SetInsecureSkipVerify, in order.
  std::vector<bool> insecure_calls;
  /// Every value given to SetServerName, in order.
  std::vector<std::string> server_names;
  /// The `parallel` of every DoMany call, in order.
  std::vector<int> parallel_calls;

 private:
  struct Scripted {
    Result<Response> answer;
    std::string location;  // of a redirect
  };
  /// The next queued outcome of `request`, as the server would give it.
  Scripted Next(const Request& request);
  std::deque<Scripted> answers_;
};

/// A clock that records every wait and moves its own time forward by it at
/// once, instead of sleeping.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point())
      : now_(start) {}

  std::chrono::system_clock::time_point Now() override { return now_; }
  void SleepFor(std::chrono::seconds duration) override {
    sleeps.push_back(duration);
    now_ += duration;
  }

  /// Every wait, in order.
  std::vector<std::chrono::seconds> sleeps;

 private:
  std::chrono::system_clock::time_point now_;
};

/// A terminal that plays back typed bytes and records mode changes.
class ScriptedTerminal : public Terminal {
 public:
  explicit ScriptedTerminal(std::string typed = "",
                            bool line_feed_ends_entry = true)
      : typed_(std::move(typed)), line_feed_ends_entry_(line_feed_ends_entry) {}

  /// Makes EnterPasswordMode fail as a pipe would.
  void FailModeChangeWith(std::string message) {
    mode_error_ = std::move(message);
  }
  /// Makes reads fail with `message` once the typed bytes are used up,
  /// instead of reporting end of input.
  void FailReadsAfterTypedWith(std::string message) {
    read_error_ = std::move(message);
  }

  /// False once FailModeChangeWith made it act as a pipe.
  bool IsTerminal() const override { return !mode_error_; }
  Status EnterPasswordMode() override;
  Result<std::optional<unsigned char>> ReadByte() override;
  void Restore() override;
  bool LineFeedEndsEntry() const override { return line_feed_ends_entry_; }
  bool DeleteErases() const override { return delete_erases; }

  bool in_password_mode = false;
  int mode_changes = 0;
  int restores = 0;
  /// Set to false to act like the Windows console, which keeps DEL as typed.
  bool delete_erases = true;
  /// How many bytes were read so far.
  std::size_t bytes_read() const { return position_; }

 private:
  std::string typed_;
  std::size_t position_ = 0;
  bool line_feed_ends_entry_;
  std::optional<std::string> mode_error_;
  std::optional<std::string> read_error_;
};

}  // namespace ossimar::testing
