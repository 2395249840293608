// The leaf certificate a server presents, as the client reports it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/client.h"
#include "support/https_server.h"
#include "support/test_pki.h"
#include "x509/first_certificate.h"

namespace ossimar {
namespace {

using testing::CertDER;
using testing::CertificateFiles;
using testing::HttpsServer;
using testing::TestPki;

std::string LeafOf(const CertificateFiles& files) {
  std::ifstream file(files.cert_file, std::ios::binary);
  const std::string pem(std::istreambuf_iterator<char>(file), {});
  Result<std::string> der = FirstCertificateDER(pem);
  EXPECT_TRUE(der) << files.cert_file;
  return der ? *der : "";
}

TEST(PresentedLeafTest, ReportedOnlyWhenAskedForOnANewConnection) {
  TestPki pki;
  TestPki stranger;  // not trusted by the client
  const CertificateFiles trusted = pki.Issue({"127.0.0.1"});
  const CertificateFiles untrusted = stranger.Issue({"127.0.0.1"});
  struct Case {
    std::string name;
    const CertificateFiles* presented;
    bool insecure;
    bool capture;
    bool fresh;
    bool reported;
  };
  const Case cases[] = {
      {"asked for, on a new connection", &trusted, false, true, true, true},
      {"asked for, without checking", &untrusted, true, true, true, true},
      {"not asked for", &trusted, false, false, true, false},
      // A kept connection made its handshake for an earlier request.
      {"asked for, on a kept connection", &trusted, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server(*c.presented);
    ClientOptions options;
    options.extra_ca_file = pki.ca_file();
    options.insecure = c.insecure;
    Client client(options);
    Result<Request> request = NewRequest("GET", server.Url() + "/", "");
    ASSERT_TRUE(request);
    request->capture_presented_leaf = c.capture;
    request->fresh_connection = c.fresh;
    if (!c.fresh) {
      ASSERT_TRUE(client.Get(server.Url() + "/first"));
    }

    const Result<Response> answer = client.Do(*request);

    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status_code, 200);
    EXPECT_EQ(answer->presented_leaf_der,
              c.reported ? LeafOf(*c.presented) : "");
    // The server sends its certificate alone.
    EXPECT_EQ(answer->presented_chain_der,
              c.reported ? std::vector<std::string>{LeafOf(*c.presented)}
                         : std::vector<std::string>{});
    // The TLS library's parse is handed on with the bytes, the same
    // certificate.
    ASSERT_EQ(answer->presented_leaf != nullptr, c.reported);
    ASSERT_EQ(answer->presented_chain.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(CertDER(answer->presented_leaf.get()), LeafOf(*c.presented));
      EXPECT_EQ(answer->presented_chain[0], answer->presented_leaf);
    }
    EXPECT_EQ(server.connections(), 1);
  }
}

}  // namespace
}  // namespace ossimar
