#include "support/fakes.h"

#include "client/redirect.h"

namespace ossimar::testing {

void ScriptedHTTPClient::Answer(int status_code, std::string body,
                                std::string presented_leaf_der) {
  std::vector<std::string> chain;
  if (!presented_leaf_der.empty()) chain.push_back(presented_leaf_der);
  answers_.push_back({Response{status_code, SecretString(body),
                               std::move(presented_leaf_der), std::move(chain)},
                      ""});
}

void ScriptedHTTPClient::AnswerPresenting(
    int status_code, std::vector<std::string> presented_chain_der) {
  answers_.push_back({Response{status_code, {}, "",
                               std::move(presented_chain_der)},
                      ""});
}

void ScriptedHTTPClient::Respond(Response response) {
  answers_.push_back({std::move(response), ""});
}

void ScriptedHTTPClient::Redirect(int status, std::string location) {
  answers_.push_back({Response{status, {}}, std::move(location)});
}

void ScriptedHTTPClient::FailWith(std::string message) {
  answers_.push_back({Fail(std::move(message)), ""});
}

ScriptedHTTPClient::Scripted ScriptedHTTPClient::Next(const Request& request) {
  requests.push_back(request);
  if (answers_.empty()) {
    return {Fail("scripted client: no answer queued for " + request.method +
                 " " + request.url),
            ""};
  }
  Scripted scripted = std::move(answers_.front());
  answers_.pop_front();
  if (scripted.answer) {
    // Like the real client, the certificate is reported only when asked
    // for, and a dropped body is not kept.
    if (!request.capture_presented_leaf) {
      scripted.answer->presented_leaf_der.clear();
      scripted.answer->presented_chain_der.clear();
    }
    if (request.discard_body) scripted.answer->body.clear();
  }
  return scripted;
}

Result<Response> ScriptedHTTPClient::Do(const Request& request) {
  std::vector<Request> via;
  Request current = request;
  for (;;) {
    Scripted scripted = Next(current);
    if (!scripted.answer || scripted.location.empty() ||
        !IsFollowedRedirect(scripted.answer->status_code)) {
      return std::move(scripted.answer);
    }
    via.push_back(SentRequest(current));
    Result<Request> next = FollowingRequest(
        std::move(current), scripted.answer->status_code, scripted.location);
    if (!next) return Fail(std::move(next.error()));
    if (Status allowed = AskRedirectHook(hook, *next, via); !allowed) {
      return Fail(std::move(allowed.error()));
    }
    current = std::move(*next);
  }
}

std::vector<Result<Response>> ScriptedHTTPClient::DoMany(
    const std::vector<Request>& batch, int parallel) {
  parallel_calls.push_back(parallel);
  std::vector<Result<Response>> outcomes;
  outcomes.reserve(batch.size());
  for (const Request& request : batch) {
    outcomes.push_back(std::move(Next(request).answer));
  }
  return outcomes;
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
