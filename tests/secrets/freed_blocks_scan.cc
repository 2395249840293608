// Every block that C++ code on the test's thread frees while sign-in and a
// `set` run talk to a real HTTPS server is scanned: none may still hold the
// password (as typed or as escaped in the form), the token or a line of
// the private key. This binary replaces the global operator new and
// operator delete to see those blocks, so it is a program of its own.
//
// Out of reach of the scan, because they are released with free() by the
// libraries that own them: libcurl's send and receive buffers and its
// header list copies, OpenSSL's record buffers, and the C library's stdio
// buffer that reads the key file. The JSON library's lexer also keeps the
// raw text of the last tokens it read in a vector of its own: the token
// below carries an escaped "/" so that the scan looks for the decoded
// token, which only our own buffers ever hold, and not for its wire form.

#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "branding/operations.h"
#include "client/client.h"
#include "service/sign_in.h"
#include "support/fakes.h"
#include "support/https_server.h"
#include "support/test_pki.h"
#include "util/secret.h"

namespace {

// Each block carries its requested size in front of it, so that every
// delete, sized or not, knows how many bytes to scan.
constexpr std::size_t kHeader = alignof(std::max_align_t);

struct Needle {
  std::string text;
  std::string name;
};

// Set up before scanning starts and read-only while it runs.
std::vector<Needle>* g_needles = nullptr;
thread_local bool t_scanning = false;

// Hits are recorded without allocating: the hook runs inside delete.
struct Hit {
  std::size_t needle;
  std::size_t block_size;
};
std::array<Hit, 64> g_hits;
std::atomic<std::size_t> g_hit_count{0};
std::atomic<std::size_t> g_blocks_scanned{0};

void Scan(const void* block, std::size_t size) {
  t_scanning = false;  // no recursion from anything below
  g_blocks_scanned.fetch_add(1);
  for (std::size_t i = 0; i < g_needles->size(); ++i) {
    const std::string& text = (*g_needles)[i].text;
    if (memmem(block, size, text.data(), text.size()) != nullptr) {
      const std::size_t at = g_hit_count.fetch_add(1);
      if (at < g_hits.size()) g_hits[at] = {i, size};
    }
  }
  t_scanning = true;
}

// Blocks start zeroed: what the scan finds in one was written there while
// it was in use, not left over from memory that some library freed.
void* Allocate(std::size_t size) {
  void* raw = std::calloc(1, size + kHeader);
  if (raw == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(raw) = size;
  return static_cast<char*>(raw) + kHeader;
}

void Release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  char* raw = static_cast<char*>(pointer) - kHeader;
  if (t_scanning) Scan(pointer, *reinterpret_cast<std::size_t*>(raw));
  std::free(raw);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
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

using testing::HttpsServer;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestPki;

constexpr char kUser[] = "admin@partner.example";
constexpr char kPassword[] = "scan pass&Z9%x";
constexpr char kEscapedPassword[] = "scan+pass%26Z9%25x";
// As the service sends it, with "/" escaped; the decoded token is
// kToken.
constexpr char kWireToken[] = R"(eyJhbGciOiJIUzI1NiJ9.c2Nhbg\/token.Zq8vW3pLm2Xy7)";
constexpr char kToken[] = "eyJhbGciOiJIUzI1NiJ9.c2Nhbg/token.Zq8vW3pLm2Xy7";
constexpr char kTenant[] = "11111111-2222-3333-4444-555555555555";

// The service, with one redirect on the token request and one on the
// certificate upload, so that the copies made while following them are
// scanned too.
Reply Service(const std::string& base, const ReceivedRequest& request) {
  const std::string& target = request.target;
  if (target.starts_with("/api/1/accounts/?login=")) {
    return Reply(200, R"({"server_url":")" + base + "\"}", {},
                 "application/json");
  }
  if (target == "/api/idp/v1/token" ||
      target == "/api/branding/v1/certificates") {
    return Reply(307, "", {{"Location", "/dc2" + target}});
  }
  if (target == "/dc2/api/idp/v1/token") {
    return Reply(200, std::string(R"({"id_token":")") + kWireToken + "\"}", {},
                 "application/json");
  }
  if (target == "/dc2/api/branding/v1/certificates") return Reply(204);
  return Reply(404, "no route");
}

std::string ReadFile(const std::string& name) {
  std::ifstream file(name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class FreedBlocksTest : public ::testing::Test {
 protected:
  FreedBlocksTest() {
    options_.certificate = pki_.Issue({"127.0.0.1"});
    server_ = std::make_unique<HttpsServer>(options_);
    server_->SetHandler([base = server_->Url()](const ReceivedRequest& r) {
      return Service(base, r);
    });
    brand_ = pki_.Issue({"brand.example"});
    needles_ = {{kPassword, "the password"},
                {kEscapedPassword, "the password as escaped in the form"},
                {kToken, "the token"}};
    std::istringstream key(ReadFile(brand_.key_file));
    std::string line;
    while (std::getline(key, line)) {
      if (!line.starts_with("-----")) needles_.push_back({line, "a key line"});
    }
    g_needles = &needles_;
    g_hit_count = 0;
    g_blocks_scanned = 0;
  }
  ~FreedBlocksTest() override { g_needles = nullptr; }

  // Runs `body` with every block freed on this thread scanned.
  template <class Body>
  void Scanned(Body body) {
    t_scanning = true;
    body();
    t_scanning = false;
  }

  // "the password in a block of 48 bytes", one line per hit.
  std::string Hits() const {
    std::string text;
    const std::size_t count = std::min(g_hit_count.load(), g_hits.size());
    for (std::size_t i = 0; i < count; ++i) {
      text += needles_[g_hits[i].needle].name + " in a block of " +
              std::to_string(g_hits[i].block_size) + " bytes\n";
    }
    return text;
  }

  TestPki pki_;
  testing::HttpsServerOptions options_;
  std::unique_ptr<HttpsServer> server_;
  testing::CertificateFiles brand_;
  std::vector<Needle> needles_;
};

TEST_F(FreedBlocksTest, TheScanSeesACopyFreedWithoutWiping) {
  // Whatever the scan reports below rests on this: a plain string holding
  // a secret, freed on this thread, is found, also when it only leaves a
  // copy behind while growing.
  Scanned([&] {
    std::string copy = kPassword;
    copy += std::string(64, '.');
    std::string key_line = needles_.back().text;
    key_line.reserve(4096);
  });
  // The grown password copy; the key line's first buffer, freed as it
  // grew, and its second.
  EXPECT_EQ(g_hit_count.load(), 3u) << Hits();
  EXPECT_GT(g_blocks_scanned.load(), 0u);
}

TEST_F(FreedBlocksTest, ASecretStringLeavesNothingBehind) {
  // The same moves as above with the secret type, and a short secret kept
  // inside a heap block, where no allocator sees its bytes.
  Scanned([&] {
    SecretString copy = kPassword;
    copy += std::string(64, '.');
    SecretString key_line(needles_.back().text);
    key_line.reserve(4096);
    auto boxed = std::make_unique<SecretString>(kPassword);
    std::vector<SecretString> moved;
    moved.push_back(SecretString(kPassword));
    moved.push_back(std::move(copy));  // the vector grows and moves both
  });
  EXPECT_GT(g_blocks_scanned.load(), 3u);
  EXPECT_EQ(g_hit_count.load(), 0u) << Hits();
}

TEST_F(FreedBlocksTest, SignInAndSetLeaveNoSecretInFreedMemory) {
  testing::ScriptedTerminal terminal(std::string(kPassword) + "\n");
  std::ostringstream out, err;
  const Console console{out, err, terminal};
  Status result;
  std::size_t requests = 0;
  {
    ClientOptions client_options;
    client_options.extra_ca_file = pki_.ca_file();
    Client client(client_options);
    Scanned([&] {
      result = setCert(client,
                       setCertParams{.user = kUser,
                                     .host_url = server_->Url(),
                                     .cname = "brand.example",
                                     .tenant_id = kTenant,
                                     .cert_file = brand_.cert_file,
                                     .key_file = brand_.key_file},
                       /*verify_success=*/false, 0, 0, console);
    });
    requests = server_->requests().size();
  }
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Discovery, the token request and its target twice (the hook's own
  // send and the client's), the upload and its target.
  EXPECT_EQ(requests, 6u);
  const ReceivedRequest upload = server_->requests().back();
  EXPECT_EQ(upload.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_NE(upload.body.find(needles_.back().text), std::string::npos);

  EXPECT_GT(g_blocks_scanned.load(), 100u);
  EXPECT_EQ(g_hit_count.load(), 0u) << Hits();
}

}  // namespace
}  // namespace ossimar
