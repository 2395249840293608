// The Retry-After header of an answer, as sync's retries read it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "support/https_server.h"
#include "support/test_pki.h"

namespace ossimar {
namespace {

using testing::HttpsServer;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestPki;

TEST(RetryAfterTest, TheLastAnswersRetryAfterIsKeptAsSent) {
  TestPki pki;
  HttpsServer server(pki.Issue({"127.0.0.1"}), [](const ReceivedRequest& r) {
    if (r.target == "/seconds") {
      return Reply(503, "busy\n", {{"Retry-After", "120"}});
    }
    if (r.target == "/date") {
      return Reply(429, "", {{"Retry-After", "Tue, 05 Mar 2024 10:01:30 GMT"}});
    }
    // A redirect's own Retry-After is not the final answer's.
    if (r.target == "/moved") {
      return Reply(307, "", {{"Location", "/none"}, {"Retry-After", "5"}});
    }
    return Reply(503, "busy\n");
  });
  struct Case {
    std::string path;
    int status;
    std::string retry_after;
  };
  const std::vector<Case> cases = {
      {"/seconds", 503, "120"},
      {"/date", 429, "Tue, 05 Mar 2024 10:01:30 GMT"},
      {"/none", 503, ""},
      {"/moved", 503, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ClientOptions options;
    options.extra_ca_file = pki.ca_file();
    Client client(options);
    Result<Response> answer = client.Get(server.Url() + c.path);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status_code, c.status);
    EXPECT_EQ(answer->retry_after, c.retry_after);
  }
}

}  // namespace
}  // namespace ossimar
