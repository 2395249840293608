// Looks up the names given with the system's resolver configuration and
// prints their facts: the end of a test that runs it in a mount namespace
// with a resolv.conf of its own.
//
//   ossimar_dns_probe NAME...

#include <iostream>
#include <string>
#include <vector>

#include "dns/cares_resolver.h"
#include "dns/lookup.h"
#include "support/scripted_resolver.h"

int main(int argc, char** argv) {
  const std::vector<std::string> names(argv + 1, argv + argc);
  auto resolver = ossimar::NewCaresResolver("");
  if (!resolver) {
    std::cerr << resolver.error().message() << "\n";
    return 1;
  }
  for (const ossimar::NameFacts& facts : ossimar::LookUpNames(
           **resolver, names, std::vector<bool>(names.size(), true), 4)) {
    std::cout << ossimar::testing::FactsText(facts);
  }
  return 0;
}
