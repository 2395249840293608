// Every block that is freed on the test's thread while sign-in and a `set`
// or `delete` run talk to a real HTTPS server, or while `check` reads a
// key file, is scanned: none that our own code frees may still hold the
// password (as typed or as escaped in the form), the token or any part of
// it, or a line of the private key. This binary replaces the global
// operator new and operator delete to see those blocks, so it is a program
// of its own.
//
// The libraries' blocks are scanned too: libcurl's through the memory
// functions it lets a program choose, the others' (libcrypto's above all)
// through free(), which this binary also replaces. What they leave in the
// blocks they free is out of our reach, so it is not a failure, but each
// run lists it ("measured: ...") so that it is known, not assumed. Still
// out of sight: what the C library frees inside itself, and stack memory.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "branding/operations.h"
#include "check/check.h"
#include "client/client.h"
#include "service/sign_in.h"
#include "support/fakes.h"
#include "support/https_server.h"
#include "support/test_pki.h"
#include "util/secret.h"

extern "C" void __libc_free(void* pointer);

namespace {

// Who frees a block: our code (operator delete), libcurl (through the
// memory functions it was given) or some other library (through free()).
enum class Owner { kOurs, kLibcurl, kOther };

// Each block of ours and of libcurl carries its requested size in front
// of it, so that every release knows how many bytes to scan.
constexpr std::size_t kHeader = alignof(std::max_align_t);

struct Needle {
  std::string text;
  std::string name;
};

// Set up before scanning starts and read-only while it runs.
std::vector<Needle>* g_needles = nullptr;
thread_local bool t_scanning = false;

// Hits are recorded without allocating: the hook runs inside a release.
struct Hit {
  std::size_t needle;
  std::size_t block_size;
  Owner owner;
};
std::array<Hit, 256> g_hits;
std::atomic<std::size_t> g_hit_count{0};
std::array<std::atomic<std::size_t>, 3> g_blocks_scanned{};

std::size_t SizeOf(void* pointer) {
  return *reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) -
                                         kHeader);
}

void Scan(const void* block, std::size_t size, Owner owner) {
  t_scanning = false;  // no recursion from anything below
  g_blocks_scanned[static_cast<std::size_t>(owner)].fetch_add(1);
  for (std::size_t i = 0; i < g_needles->size(); ++i) {
    const std::string& text = (*g_needles)[i].text;
    if (memmem(block, size, text.data(), text.size()) != nullptr) {
      const std::size_t at = g_hit_count.fetch_add(1);
      if (at < g_hits.size()) g_hits[at] = {i, size, owner};
    }
  }
  t_scanning = true;
}

// Blocks start zeroed: what the scan finds in one was written there while
// it was in use, not left over from memory that some library freed.
void* Allocate(std::size_t size) {
  void* raw = std::calloc(1, size + kHeader);
  if (raw == nullptr) return nullptr;
  *static_cast<std::size_t*>(raw) = size;
  return static_cast<char*>(raw) + kHeader;
}

void Release(void* pointer, Owner owner) noexcept {
  if (pointer == nullptr) return;
  if (t_scanning) Scan(pointer, SizeOf(pointer), owner);
  void* raw = static_cast<char*>(pointer) - kHeader;
#ifdef __SANITIZE_ADDRESS__
  std::free(raw);
#else
  __libc_free(raw);  // not through free(), which would scan it again
#endif
}

void* Reallocate(void* pointer, std::size_t size, Owner owner) {
  if (pointer == nullptr) return Allocate(size);
  if (size == 0) {
    Release(pointer, owner);
    return nullptr;
  }
  void* grown = Allocate(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, pointer, std::min(size, SizeOf(pointer)));
  Release(pointer, owner);
  return grown;
}

void* AllocateOrThrow(std::size_t size) {
  void* block = Allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// libcurl's memory functions.
void* CurlMalloc(std::size_t size) { return Allocate(size); }
void CurlFree(void* pointer) { Release(pointer, Owner::kLibcurl); }
void* CurlRealloc(void* pointer, std::size_t size) {
  return Reallocate(pointer, size, Owner::kLibcurl);
}
char* CurlStrdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(Allocate(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}
void* CurlCalloc(std::size_t count, std::size_t size) {
  return Allocate(count * size);
}

// libcurl takes its memory functions only before it allocates anything:
// before the static objects of the test support, one of which starts the
// TLS library (and so libcurl's).
bool g_libcurl_hooked = false;
__attribute__((constructor(101))) void HookLibcurl() {
  g_libcurl_hooked =
      curl_global_init_mem(CURL_GLOBAL_DEFAULT, &CurlMalloc, &CurlFree,
                           &CurlRealloc, &CurlStrdup, &CurlCalloc) == CURLE_OK;
}

}  // namespace

// Every other library's blocks come back through free(): libcrypto's
// (which starts before any hook of ours could be given to it), the C
// library's stdio buffers. Their size is what the allocator made of the
// request, and they may hold what an earlier owner left. Under
// AddressSanitizer free() is its own.
#ifndef __SANITIZE_ADDRESS__
extern "C" void free(void* pointer) noexcept {
  if (pointer != nullptr && t_scanning) {
    Scan(pointer, malloc_usable_size(pointer), Owner::kOther);
  }
  __libc_free(pointer);
}
constexpr bool kOtherFreesScanned = true;
#else
constexpr bool kOtherFreesScanned = false;
#endif

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* p) noexcept { Release(p, Owner::kOurs); }
void operator delete[](void* p) noexcept { Release(p, Owner::kOurs); }
void operator delete(void* p, std::size_t) noexcept {
  Release(p, Owner::kOurs);
}
void operator delete[](void* p, std::size_t) noexcept {
  Release(p, Owner::kOurs);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Release(p, Owner::kOurs);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Release(p, Owner::kOurs);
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
// A token as the service issues it: an RS256 JWT, three base64url
// segments, sent as it is (no escapes).
constexpr char kTokenHeader[] =
    "eyJhbGciOiJSUzI1NiIsImtpZCI6Ims3UW0ydlh5UjlzVDR1V2JOMWNFIiwidHlwIjoiSl"
    "dUIn0";
constexpr char kTokenPayload[] =
    "eyJpc3MiOiJodHRwczovL21jLWRjMi5zZXJ2aWNlLmV4YW1wbGUvYXBpL2lkcCIsInN1Yi"
    "I6IjRmMGMyYTdlLTkxYjMtNGQ1NS04ZTZhLTJiN2Q5YzFmM2E2NCIsImF1ZCI6ImJhY2t1"
    "cEFnZW50IiwiZW1haWwiOiJhZG1pbkBwYXJ0bmVyLmV4YW1wbGUiLCJuYW1lIjoiUGFydG"
    "5lciBBZG1pbiIsInBhcnRuZXJfaWQiOiIxMTExMTExMS0yMjIyLTMzMzMtNDQ0NC01NTU1"
    "NTU1NTU1NTUiLCJyb2xlcyI6WyJwYXJ0bmVyX2FkbWluIiwiYnJhbmRpbmciXSwiaWF0Ij"
    "oxNzE4MDAwMDAwLCJuYmYiOjE3MTgwMDAwMDAsImV4cCI6MTcxODAwMzYwMCwianRpIjoi"
    "YjNlMWY3YzktNWEyZC00ZThiLTljMDYtN2Q0YTFlMmY4YjMwIn0";
constexpr char kTokenSignature[] =
    "0viWEeVjnQFnR3Dz2MBn1DaBBKVTQ4kKQoEBypQIvTFDScYivRfbBKPBUHnudlxTgVYVgf"
    "cD-PHiZIYFsqx-DS5F0obr6VQ1cj1Tum9Dva4ssBhHEsH2FQXbE9oPL0rJG2fWnnAjk9Ep"
    "IwyLaTu6vG68Tj1GchoKtW1lDhpxLns4riE0uWbiT30F4Zg5lbhOYOaedhfNUuUQ-cGn8n"
    "-YQlpLyYGpqvJGnwdFQ0-2V1kmXQp558ev_CDWNZr-uclGOo-rvaTjQHc2O7co7UnHWnUw"
    "TakjavJr4ET_jNjKdmH4mfytZw02gBolDqi3lpbJhSge8u3UGRJZYmao6IKXvg";
const std::string kToken = std::string(kTokenHeader) + "." + kTokenPayload +
                           "." + kTokenSignature;
constexpr char kTenant[] = "11111111-2222-3333-4444-555555555555";

// The service, with one redirect on the token request and one on each
// branding request, so that the copies made while following them are
// scanned too.
Reply Service(const std::string& base, const ReceivedRequest& request) {
  const std::string& target = request.target;
  const std::string path = target.substr(0, target.find('?'));
  if (target.starts_with("/api/1/accounts/?login=")) {
    return Reply(200, R"({"server_url":")" + base + "\"}", {},
                 "application/json");
  }
  if (path == "/api/idp/v1/token" || path == "/api/branding/v1/certificates") {
    return Reply(307, "", {{"Location", "/dc2" + target}});
  }
  if (path == "/dc2/api/idp/v1/token") {
    return Reply(200,
                 R"({"id_token":")" + kToken +
                     R"(","token_type":"Bearer","expires_in":3600})",
                 {}, "application/json");
  }
  if (path == "/dc2/api/branding/v1/certificates") return Reply(204);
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
    // A part of the token is as much a leak as all of it: a buffer that
    // grows while the token is read leaves its first part behind.
    needles_ = {{kPassword, "the password"},
                {kEscapedPassword, "the password as escaped in the form"},
                {kToken, "the token"},
                {kTokenPayload, "the token's payload"},
                {kTokenSignature, "the token's signature"}};
    std::istringstream key(ReadFile(brand_.key_file));
    std::string line;
    while (std::getline(key, line)) {
      if (!line.starts_with("-----")) needles_.push_back({line, "a key line"});
    }
    g_needles = &needles_;
    g_hit_count = 0;
    for (auto& count : g_blocks_scanned) count = 0;
  }
  ~FreedBlocksTest() override { g_needles = nullptr; }

  // Runs `body` with every block freed on this thread scanned.
  template <class Body>
  void Scanned(Body body) {
    t_scanning = true;
    body();
    t_scanning = false;
  }

  static std::size_t BlocksScanned(Owner owner) {
    return g_blocks_scanned[static_cast<std::size_t>(owner)].load();
  }

  // "the password in a block of 48 bytes", one line per hit in a block
  // that `owner` freed; "the token in a block freed through free()" for
  // the others, whose sizes are the allocator's.
  std::string Hits(Owner owner = Owner::kOurs) const {
    std::string text;
    const std::size_t count = std::min(g_hit_count.load(), g_hits.size());
    for (std::size_t i = 0; i < count; ++i) {
      const Hit& hit = g_hits[i];
      if (hit.owner != owner) continue;
      text += needles_[hit.needle].name;
      if (owner == Owner::kOther) {
        text += " in a block freed through free()\n";
      } else {
        text += " in a block of " + std::to_string(hit.block_size) + " bytes\n";
      }
    }
    return text;
  }

  // Lists what the libraries left behind, for the record: it is out of
  // our reach.
  void ReportOutOfReach() const {
    std::cout << "measured: libcurl freed " << BlocksScanned(Owner::kLibcurl)
              << " blocks, " << Described(Hits(Owner::kLibcurl));
    if (kOtherFreesScanned) {
      std::cout << "measured: other libraries freed "
                << BlocksScanned(Owner::kOther) << " blocks with free(), "
                << Described(Hits(Owner::kOther));
    }
    if (g_hit_count.load() > g_hits.size()) {
      std::cout << "measured: " << g_hit_count.load() - g_hits.size()
                << " more hits not listed\n";
    }
  }

  static std::string Described(const std::string& hits) {
    return hits.empty() ? "none with a secret\n"
                        : "these with a secret:\n" + hits;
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
  EXPECT_GT(BlocksScanned(Owner::kOurs), 0u);
}

TEST_F(FreedBlocksTest, TheScanSeesWhatTheLibrariesFree) {
  // The libraries' blocks come through the scan too, so that what they
  // leave behind is measured and not assumed.
  ASSERT_TRUE(g_libcurl_hooked);
  Scanned([&] {
    char* copy = OPENSSL_strdup(kTokenSignature);
    OPENSSL_free(copy);
    char* decoded = curl_easy_unescape(nullptr, kTokenSignature, 0, nullptr);
    curl_free(decoded);
  });
  EXPECT_EQ(Hits(Owner::kLibcurl),
            "the token's signature in a block of " +
                std::to_string(sizeof(kTokenSignature)) + " bytes\n");
  if (kOtherFreesScanned) {
    EXPECT_EQ(Hits(Owner::kOther),
              "the token's signature in a block freed through free()\n");
  }
  EXPECT_EQ(Hits(Owner::kOurs), "");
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
  EXPECT_GT(BlocksScanned(Owner::kOurs), 3u);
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
  EXPECT_EQ(upload.Header("Authorization"), "Bearer " + kToken);
  EXPECT_NE(upload.body.find(needles_.back().text), std::string::npos);

  EXPECT_GT(BlocksScanned(Owner::kOurs), 100u);
  EXPECT_EQ(Hits(), "");
  ReportOutOfReach();
}

TEST_F(FreedBlocksTest, SignInAndDeleteLeaveNoSecretInFreedMemory) {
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
      result = deleteCert(client, kTenant, kUser, server_->Url(),
                          /*skip_router_request=*/false, console);
    });
    requests = server_->requests().size();
  }
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(requests, 6u);
  const ReceivedRequest removal = server_->requests().back();
  EXPECT_EQ(removal.method, "DELETE");
  EXPECT_EQ(removal.target,
            std::string("/dc2/api/branding/v1/certificates?tenant_id=") +
                kTenant);
  EXPECT_EQ(removal.Header("Authorization"), "Bearer " + kToken);

  EXPECT_GT(BlocksScanned(Owner::kOurs), 100u);
  EXPECT_EQ(Hits(), "");
  ReportOutOfReach();
}

TEST_F(FreedBlocksTest, CheckLeavesNoKeyInFreedMemory) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> roots(
      X509_STORE_new(), &X509_STORE_free);
  ASSERT_EQ(X509_STORE_load_file(roots.get(), pki_.ca_file().c_str()), 1);
  std::ostringstream out;
  Status result;
  Scanned([&] {
    result = checkCertificate("brand.example", brand_.cert_file,
                              brand_.key_file, roots.get(),
                              std::chrono::system_clock::now(), out);
  });
  ASSERT_TRUE(result.has_value())
      << result.error().message() << "\n" << out.str();

  EXPECT_GT(BlocksScanned(Owner::kOurs), 10u);
  EXPECT_EQ(Hits(), "");
  ReportOutOfReach();
}

}  // namespace
}  // namespace ossimar
