#include "fleet/fleet_select.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ossimar {
namespace {

// Three tenants as ReadFleetFile gives them: cnames as DNS holds them,
// IDs as written (in different UUID forms).
Fleet ThreeTenants() {
  Fleet fleet;
  fleet.user = "admin@partner.example";
  const char* const tenants[][2] = {
      {"11111111-2222-3333-4444-555555555555", "portal.partner.example"},
      {"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}",
       "xn--bcher-kva.partner.example"},
      {"urn:uuid:99999999-8888-7777-6666-555555555555",
       "Shop.Partner.Example"},
  };
  for (const auto& [id, cname] : tenants) {
    FleetTenant tenant;
    tenant.id = id;
    tenant.cname = cname;
    tenant.letsencrypt = true;
    fleet.tenants.push_back(tenant);
  }
  return fleet;
}

std::string Kept(const Fleet& fleet) {
  std::string text;
  for (const FleetTenant& tenant : fleet.tenants) {
    if (!text.empty()) text += " ";
    text += tenant.cname;
  }
  return text;
}

TEST(KeepOnlyTest, KeepsTheNamedTenantsInTheFilesOrder) {
  struct Case {
    std::string list;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"portal.partner.example", "portal.partner.example"},
      // Letter case, a final dot, and a name beyond ASCII as written.
      {"PORTAL.partner.example.", "portal.partner.example"},
      {"bücher.partner.example", "xn--bcher-kva.partner.example"},
      {"shop.partner.example", "Shop.Partner.Example"},
      // An ID in another of its forms and letter cases.
      {"aaaaaaaabbbbccccddddeeeeeeeeeeee", "xn--bcher-kva.partner.example"},
      {"{11111111-2222-3333-4444-555555555555}", "portal.partner.example"},
      {"99999999-8888-7777-6666-555555555555", "Shop.Partner.Example"},
      // Several, in any order, with spaces; named twice is named once.
      {"shop.partner.example, 11111111-2222-3333-4444-555555555555",
       "portal.partner.example Shop.Partner.Example"},
      {"portal.partner.example,portal.partner.example",
       "portal.partner.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    Fleet fleet = ThreeTenants();
    const Status kept = KeepOnly(fleet, c.list);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(Kept(fleet), c.kept);
    EXPECT_EQ(fleet.user, "admin@partner.example");
  }
}

TEST(KeepOnlyTest, AnEntryThatNamesNoTenantIsAnError) {
  struct Case {
    std::string list;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"other.partner.example",
       "-only: \"other.partner.example\" names no tenant of the fleet file"},
      {"portal.partner.example,22222222-2222-3333-4444-555555555555",
       "-only: \"22222222-2222-3333-4444-555555555555\" names no tenant of "
       "the fleet file"},
      // A sub-domain or a part of a name is not the name.
      {"partner.example",
       "-only: \"partner.example\" names no tenant of the fleet file"},
      {"x.portal.partner.example",
       "-only: \"x.portal.partner.example\" names no tenant of the fleet "
       "file"},
      {"portal.partner.example,", "-only: an entry is empty"},
      {",", "-only: an entry is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    Fleet fleet = ThreeTenants();
    const Status kept = KeepOnly(fleet, c.list);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message(), c.error);
    EXPECT_EQ(fleet.tenants.size(), 3u);
  }
}

}  // namespace
}  // namespace ossimar
