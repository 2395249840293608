// How much heap a favicon upload holds at its peak, against the sizes of
// the icon and of the request body it must build, as heap_count counts it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "branding/operations.h"
#include "memory/heap_count.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace ossimar {
namespace {

constexpr char kServerURL[] = "https://mc-dc1.test";
constexpr char kCname[] = "portal.partner.test";

// The service for one upload. The body is compared where it lies: a
// recording client would hold a copy of it.
class FaviconService : public HTTPClient {
 public:
  explicit FaviconService(const std::string& expected_body)
      : expected_body_(expected_body) {}

  Result<Response> Do(const Request& request) override {
    ++requests_;
    if (requests_ == 1) {
      return Response{200, SecretString(std::string(R"({"server_url":")") +
                                        kServerURL + "\"}")};
    }
    if (requests_ == 2) {
      return Response{200, SecretString(R"({"id_token":"eyJhbGciOiJSUzI1NiJ9.)"
                                        R"(eyJzdWIiOiJhZG1pbiJ9.c2lnbmF0dXJl"})")};
    }
    upload_url_ = request.url;
    body_matched_ = std::string_view(request.body) == expected_body_;
    body_size_ = request.body.size();
    return Response{204, SecretString()};
  }
  void SetCheckRedirect(CheckRedirect) override {}
  void SetInsecureSkipVerify(bool) override {}
  void SetServerName(std::string) override {}

  int requests_ = 0;
  std::string upload_url_;
  bool body_matched_ = false;
  std::size_t body_size_ = 0;

 private:
  const std::string& expected_body_;
};

TEST(FaviconMemoryTest, TheBodyIsBuiltInOnePass) {
  // Icons of tens of megabytes are uploaded: beside the icon itself only
  // the request body may be held, not its Base64 a second time.
  constexpr std::size_t kIconSize = 6 * 1024 * 1024 + 1;
  std::string icon(kIconSize, '\0');
  std::mt19937 random(7);
  std::generate(icon.begin(), icon.end(),
                [&] { return static_cast<char>(random()); });
  testing::TempDir dir;
  const std::string icon_file = dir.Write("favicon.png", icon);
  const std::string expected_body = R"({"image":")" + Base64Encode(icon) +
                                    R"(","hostname":")" + kCname + "\"}";
  icon = std::string();

  FaviconService service(expected_body);
  testing::ScriptedTerminal terminal("pa55word\n");
  std::ostringstream out, err;
  const std::size_t live_before = testing::heap::Live();
  testing::heap::ResetPeak();

  const Status result =
      uploadFavicon(service, icon_file, kCname, "https://entry.test",
                    "admin@partner.test", Console{out, err, terminal});

  const std::size_t peak = testing::heap::Peak() - live_before;
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(service.requests_, 3);
  EXPECT_EQ(service.upload_url_,
            std::string(kServerURL) + "/api/branding/v1/favicon");
  EXPECT_TRUE(service.body_matched_)
      << "a body of " << service.body_size_ << " bytes, not "
      << expected_body.size();
  EXPECT_EQ(err.str(), "204\n");
  // The icon is read into the body, where its Base64 replaces it: the
  // body is the one large block (4/3 of the icon, as curl's 1.34 MB per
  // MB); what sign-in and the streams need besides is a few kilobytes.
  constexpr std::size_t kSlack = 256 * 1024;
  EXPECT_LE(peak, expected_body.size() + kSlack)
      << "icon " << kIconSize << " bytes, body " << expected_body.size()
      << " bytes";
}

}  // namespace
}  // namespace ossimar
