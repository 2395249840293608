#include "dns/cares_resolver.h"

#include <gtest/gtest.h>

#include <string>

namespace ossimar {
namespace {

TEST(NewCaresResolverTest, TakesOneServerAddressWithOrWithoutPort) {
  for (const std::string server :
       {"", "127.0.0.1", "127.0.0.1:5353", "192.0.2.1:65535", "::1",
        "[::1]", "[::1]:5353", "[2001:db8::53]:53"}) {
    SCOPED_TRACE(server);
    Result<std::unique_ptr<Resolver>> resolver = NewCaresResolver(server);
    ASSERT_TRUE(resolver) << resolver.error().message();
    EXPECT_NE(*resolver, nullptr);
  }
}

TEST(NewCaresResolverTest, NamesTheAddressItCannotUse) {
  for (const std::string server :
       {"localhost", "ns1.example.com:53", "127.0.0.1:", "127.0.0.1:0",
        "127.0.0.1:65536", "127.0.0.1:53x", "127.0.0.1:+53", "127.0.0.256",
        "127.1", "[::1", "[::1]:", "[::1]53", "[127.0.0.1]:53",
        "127.0.0.1:53,127.0.0.2:53", "127.0.0.1 127.0.0.2", " 127.0.0.1",
        "[::1]:5353:1"}) {
    SCOPED_TRACE(server);
    Result<std::unique_ptr<Resolver>> resolver = NewCaresResolver(server);
    ASSERT_FALSE(resolver);
    EXPECT_EQ(resolver.error().message(),
              "invalid DNS server \"" + server +
                  "\": not an IP address or IP:PORT (IPv6 in brackets)");
  }
}

}  // namespace
}  // namespace ossimar
