#include "support/fakes.h"

namespace ossimar::testing {

void ScriptedHTTPClient::Answer(int status_code, std::string body) {
  answers_.push_back(Response{status_code, SecretString(body)});
}

void ScriptedHTTPClient::FailWith(std::string message) {
  answers_.push_back(Fail(std::move(message)));
}

Result<Response> ScriptedHTTPClient::Do(const Request& request) {
  requests.push_back(request);
  if (answers_.empty()) {
    return Fail("scripted client: no answer queued for " + request.method +
                " " + request.url);
  }
  Result<Response> answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

void ScriptedHTTPClient::SetCheckRedirect(CheckRedirect new_hook) {
  hook = std::move(new_hook);
}

void ScriptedHTTPClient::SetInsecureSkipVerify(bool insecure) {
  insecure_calls.push_back(insecure);
}

void ScriptedHTTPClient::SetServerName(std::string name) {
  server_names.push_back(std::move(name));
}

Status ScriptedTerminal::EnterPasswordMode() {
  if (mode_error_) return Fail(*mode_error_);
  in_password_mode = true;
  ++mode_changes;
  return {};
}

Result<std::optional<unsigned char>> ScriptedTerminal::ReadByte() {
  // A real terminal would echo what is read before the mode change.
  if (!in_password_mode) {
    return Fail("scripted terminal: read outside password mode");
  }
  if (position_ >= typed_.size()) {
    if (read_error_) return Fail(*read_error_);
    return std::optional<unsigned char>();
  }
  return std::optional<unsigned char>(
      static_cast<unsigned char>(typed_[position_++]));
}

void ScriptedTerminal::Restore() {
  in_password_mode = false;
  ++restores;
}

}  // namespace ossimar::testing
