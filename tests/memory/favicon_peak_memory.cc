// How much heap a favicon upload holds at its peak, against the sizes of
// the icon and of the request body it must build. This binary replaces the
// global operator new and operator delete to count the bytes in use, so it
// is a program of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "branding/operations.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace {

// Each block carries its requested size in front of it, so that every
// delete, sized or not, knows how many bytes it gives back.
constexpr std::size_t kHeader = alignof(std::max_align_t);

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* Allocate(std::size_t size) {
  void* raw = std::malloc(size + kHeader);
  if (raw == nullptr) return nullptr;
  *static_cast<std::size_t*>(raw) = size;
  const std::size_t live = g_live.fetch_add(size) + size;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(raw) + kHeader;
}

void* AllocateOrThrow(std::size_t size) {
  void* block = Allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void Release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  char* raw = static_cast<char*>(pointer) - kHeader;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(raw));
  std::free(raw);
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Release(p);
}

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
  const std::size_t live_before = g_live.load();
  g_peak = live_before;

  const Status result =
      uploadFavicon(service, icon_file, kCname, "https://entry.test",
                    "admin@partner.test", Console{out, err, terminal});

  const std::size_t peak = g_peak.load() - live_before;
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(service.requests_, 3);
  EXPECT_EQ(service.upload_url_,
            std::string(kServerURL) + "/api/branding/v1/favicon");
  EXPECT_TRUE(service.body_matched_)
      << "a body of " << service.body_size_ << " bytes, not "
      << expected_body.size();
  EXPECT_EQ(err.str(), "204\n");
  // What sign-in and the streams need besides is a few kilobytes.
  constexpr std::size_t kSlack = 256 * 1024;
  EXPECT_LE(peak, kIconSize + expected_body.size() + kSlack)
      << "icon " << kIconSize << " bytes, body " << expected_body.size()
      << " bytes";
}

}  // namespace
}  // namespace ossimar
