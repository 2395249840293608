/*
 * Checks how a FlagSet parses arguments, reports mistakes and prints its listing, using the option
 * sets of the three real handlers and one small set built by hand. A parse row names a set, its
 * arguments and just the options expected to change. The test lays these over the table of
 * defaults for that set and looks up every option in it, so an option that changes unexpectedly
 * fails as well. Handlers and sets are built anew for each row, because parsed values would
 * otherwise carry over.
 */
#include "cli/flag_set.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/handlers.h"
#include "cli/listings.h"

namespace ossimar {
namespace {

using testing::kDeleteListing;
using testing::kFaviconListing;
using testing::kSetListing;
using Values = std::map<std::string, std::string>;

// The three real option sets, each bound to a fresh handler.
struct Sets {
  cmdSetHandler set_handler;
  cmdDeleteHandler delete_handler;
  cmdFaviconHandler favicon_handler;
  // The sets must be declared after the handlers: members are initialised in declaration order,
  // and GetFlags is called on handlers that have to exist by then.
  FlagSet set = set_handler.GetFlags();
  FlagSet del = delete_handler.GetFlags();
  FlagSet favicon = favicon_handler.GetFlags();

  // Any name other than "set" and "delete" means favicon, just as in Defaults and Listing. The
  // three functions must keep agreeing on this, or a row would be checked against the wrong set.
  FlagSet& ByName(const std::string& name) {
    if (name == "set") return set;
    if (name == "delete") return del;
    return favicon;
  }
};

// Switches appear as "true" or "false" because Lookup gives values as text. An option that is
// missing from these tables is not checked by the parse test, so a new option needs an entry here;
// verifySuccess is the one switch that starts as true.
Values Defaults(const std::string& set) {
  if (set == "set") {
    return {{"u", ""},
            {"hostURL", OSSIMAR_DEFAULT_HOST_URL},
            {"cname", ""},
            {"tenantID", ""},
            {"cert", ""},
            {"key", ""},
            {"useLetsencrypt", "false"},
            {"insecure", "false"},
            {"verifySuccess", "true"}};
  }
  if (set == "delete") {
    return {{"tenantID", ""},
            {"u", ""},
            {"hostURL", OSSIMAR_DEFAULT_HOST_URL},
            {"insecure", "false"},
            {"skipRouterRequest", "false"}};
  }
  return {{"icon", ""},
          {"cname", ""},
          {"u", ""},
          {"hostURL", OSSIMAR_DEFAULT_HOST_URL},
          {"insecure", "false"}};
}

std::string Listing(const std::string& set) {
  if (set == "set") return kSetListing;
  if (set == "delete") return kDeleteListing;
  return kFaviconListing;
}

// One row of the table below. Since changed is measured against the defaults and not against the
// arguments, an option can be given and still be left out: "-verifySuccess=false" followed by
// "-verifySuccess" ends at true, its default, so that row lists only u.
struct ParseCase {
  std::string set;
  std::vector<std::string> args;
  ParseOutcome outcome;
  // On kError, the line written before the listing.
  std::string message;
  // Options whose value differs from the default after the parse.
  Values changed;
  // Arguments left after parsing stopped.
  std::vector<std::string> rest;
};

// clang-format off
const ParseCase kParseCases[] = {
    // Values, one or two hyphens, "=" or the next argument.
    {"set", {}, ParseOutcome::kOk, "", {}, {}},
    {"set", {"-u", "admin", "--cname=b.example", "-tenantID=t", "--key", "k.pem", "-cert", "c.pem", "-hostURL", "https://h.localhost/"}, ParseOutcome::kOk, "", {{"u", "admin"}, {"cname", "b.example"}, {"tenantID", "t"}, {"key", "k.pem"}, {"cert", "c.pem"}, {"hostURL", "https://h.localhost/"}}, {}},
    {"delete", {"--tenantID", "t", "-skipRouterRequest", "--insecure"}, ParseOutcome::kOk, "", {{"tenantID", "t"}, {"skipRouterRequest", "true"}, {"insecure", "true"}}, {}},
    {"favicon", {"-icon=a.png", "-cname", "b.example", "-u=x"}, ParseOutcome::kOk, "", {{"icon", "a.png"}, {"cname", "b.example"}, {"u", "x"}}, {}},
    // A text value is taken as it stands: empty, holding "=", or looking
    // like an option.
    {"set", {"-hostURL="}, ParseOutcome::kOk, "", {{"hostURL", ""}}, {}},
    {"set", {"-hostURL", ""}, ParseOutcome::kOk, "", {{"hostURL", ""}}, {}},
    {"favicon", {"-cname=a=b"}, ParseOutcome::kOk, "", {{"cname", "a=b"}}, {}},
    {"set", {"-u", "-cname"}, ParseOutcome::kOk, "", {{"u", "-cname"}}, {}},
    {"delete", {"-u", "--"}, ParseOutcome::kOk, "", {{"u", "--"}}, {}},
    // The last value counts.
    {"set", {"-u", "a", "--u=b", "-verifySuccess=false", "-verifySuccess"}, ParseOutcome::kOk, "", {{"u", "b"}}, {}},
    // Switch values after "=".
    {"delete", {"-insecure=1"}, ParseOutcome::kOk, "", {{"insecure", "true"}}, {}},
    {"delete", {"-insecure=t"}, ParseOutcome::kOk, "", {{"insecure", "true"}}, {}},
    {"delete", {"-insecure=T"}, ParseOutcome::kOk, "", {{"insecure", "true"}}, {}},
    {"delete", {"-insecure=true"}, ParseOutcome::kOk, "", {{"insecure", "true"}}, {}},
    {"delete", {"-insecure=TRUE"}, ParseOutcome::kOk, "", {{"insecure", "true"}}, {}},
    {"delete", {"-insecure=True"}, ParseOutcome::kOk, "", {{"insecure", "true"}}, {}},
    {"set", {"-verifySuccess=0"}, ParseOutcome::kOk, "", {{"verifySuccess", "false"}}, {}},
    {"set", {"-verifySuccess=f"}, ParseOutcome::kOk, "", {{"verifySuccess", "false"}}, {}},
    {"set", {"-verifySuccess=F"}, ParseOutcome::kOk, "", {{"verifySuccess", "false"}}, {}},
    {"set", {"--verifySuccess=false"}, ParseOutcome::kOk, "", {{"verifySuccess", "false"}}, {}},
    {"set", {"-verifySuccess=FALSE"}, ParseOutcome::kOk, "", {{"verifySuccess", "false"}}, {}},
    {"set", {"-verifySuccess=False"}, ParseOutcome::kOk, "", {{"verifySuccess", "false"}}, {}},
    // A switch never takes the next argument: it ends the options there.
    {"set", {"-verifySuccess", "false", "-u", "x"}, ParseOutcome::kOk, "", {}, {"false", "-u", "x"}},
    {"set", {"-u", "x", "-useLetsencrypt", "true", "-cname", "b.example"}, ParseOutcome::kOk, "", {{"u", "x"}, {"useLetsencrypt", "true"}}, {"true", "-cname", "b.example"}},
    // Parsing stops at a non-option, a lone "-", an empty argument, and
    // after "--", which is consumed.
    {"delete", {"-u", "x", "host", "-tenantID", "t"}, ParseOutcome::kOk, "", {{"u", "x"}}, {"host", "-tenantID", "t"}},
    {"favicon", {"-u", "x", "-", "-icon", "a.png"}, ParseOutcome::kOk, "", {{"u", "x"}}, {"-", "-icon", "a.png"}},
    {"favicon", {"", "-u", "x"}, ParseOutcome::kOk, "", {}, {"", "-u", "x"}},
    {"set", {"-u", "x", "--", "-cname", "b.example"}, ParseOutcome::kOk, "", {{"u", "x"}}, {"-cname", "b.example"}},
    {"set", {"--", "--"}, ParseOutcome::kOk, "", {}, {"--"}},
    {"delete", {"x", "-h"}, ParseOutcome::kOk, "", {}, {"x", "-h"}},
    // Help, however it is written.
    {"set", {"-h"}, ParseOutcome::kHelp, "", {}, {}},
    {"set", {"-help"}, ParseOutcome::kHelp, "", {}, {}},
    {"delete", {"--h"}, ParseOutcome::kHelp, "", {}, {}},
    {"delete", {"--help"}, ParseOutcome::kHelp, "", {}, {}},
    {"favicon", {"-h=x"}, ParseOutcome::kHelp, "", {}, {}},
    {"favicon", {"-help=false"}, ParseOutcome::kHelp, "", {}, {}},
    {"set", {"--h="}, ParseOutcome::kHelp, "", {}, {}},
    {"favicon", {"-u", "x", "-h", "-bogus"}, ParseOutcome::kHelp, "", {{"u", "x"}}, {}},
    // Unknown options; names match with case.
    {"delete", {"-x"}, ParseOutcome::kError, "flag provided but not defined: -x", {}, {}},
    {"delete", {"--x=1"}, ParseOutcome::kError, "flag provided but not defined: -x", {}, {}},
    {"set", {"-U", "x"}, ParseOutcome::kError, "flag provided but not defined: -U", {}, {}},
    {"favicon", {"-tenantID", "t"}, ParseOutcome::kError, "flag provided but not defined: -tenantID", {}, {}},
    {"set", {"-H"}, ParseOutcome::kError, "flag provided but not defined: -H", {}, {}},
    // Malformed arguments are shown whole.
    {"set", {"---u=x"}, ParseOutcome::kError, "bad flag syntax: ---u=x", {}, {}},
    {"delete", {"-=x"}, ParseOutcome::kError, "bad flag syntax: -=x", {}, {}},
    {"favicon", {"--=x"}, ParseOutcome::kError, "bad flag syntax: --=x", {}, {}},
    {"set", {"-="}, ParseOutcome::kError, "bad flag syntax: -=", {}, {}},
    // A text option at the end has no value.
    {"favicon", {"-icon"}, ParseOutcome::kError, "flag needs an argument: -icon", {}, {}},
    {"delete", {"-insecure", "--u"}, ParseOutcome::kError, "flag needs an argument: -u", {{"insecure", "true"}}, {}},
    // Bad switch values, quoted.
    {"favicon", {"-insecure=yes"}, ParseOutcome::kError, "invalid boolean value \"yes\" for -insecure: parse error", {}, {}},
    {"set", {"--useLetsencrypt="}, ParseOutcome::kError, "invalid boolean value \"\" for -useLetsencrypt: parse error", {}, {}},
    {"set", {"-verifySuccess=tRUE"}, ParseOutcome::kError, "invalid boolean value \"tRUE\" for -verifySuccess: parse error", {}, {}},
    {"delete", {"-skipRouterRequest=a\"b\\\x01"}, ParseOutcome::kError, "invalid boolean value \"a\\\"b\\\\\\x01\" for -skipRouterRequest: parse error", {}, {}},
};
// clang-format on

TEST(FlagSetTest, ParsesAsUsersWriteOptions) {
  for (const ParseCase& c : kParseCases) {
    std::string trace = c.set;
    for (const std::string& arg : c.args) trace += " [" + arg + "]";
    SCOPED_TRACE(trace);

    // Built inside the loop so that each row starts from the defaults.
    Sets sets;
    FlagSet& flags = sets.ByName(c.set);
    std::ostringstream err;
    EXPECT_EQ(flags.Parse(c.args, err), c.outcome);

    switch (c.outcome) {
      case ParseOutcome::kOk:
        EXPECT_EQ(err.str(), "");
        // The remaining arguments are compared only after a successful parse; for help and error
        // rows the rest field is not looked at.
        EXPECT_EQ(flags.Args(), c.rest);
        break;
      case ParseOutcome::kHelp:
        // Help writes the listing with no message before it. In the row "-u x -h -bogus" parsing
        // ends at "-h", so the unknown option behind it is not reported.
        EXPECT_EQ(err.str(), Listing(c.set));
        break;
      case ParseOutcome::kError:
        // The message names an option with one hyphen however it was written, so "--x=1" is
        // reported as "-x", while a malformed argument such as "---u=x" is repeated in full. A bad
        // switch value is quoted with its quotes, backslashes and control characters escaped.
        EXPECT_EQ(err.str(), c.message + "\n" + Listing(c.set));
        break;
    }

    // Values are checked for every outcome, because options read before help or an error keep what
    // they were given: "-insecure --u" fails for want of a value for u, yet insecure is already
    // true.
    Values expected = Defaults(c.set);
    for (const auto& [name, value] : c.changed) {
      // Without this check a misspelt name in a row would quietly add an entry to the map through
      // operator[] instead of pointing at the row.
      ASSERT_TRUE(expected.contains(name)) << name;
      expected[name] = value;
    }
    for (const auto& [name, value] : expected) {
      EXPECT_EQ(flags.Lookup(name), value) << "-" << name;
    }
  }
}

TEST(FlagSetTest, ListingsOfTheThreeSubCommands) {
  Sets sets;
  for (const auto& [flags, expected] :
       {std::pair<FlagSet*, const char*>{&sets.set, kSetListing},
        {&sets.del, kDeleteListing},
        {&sets.favicon, kFaviconListing}}) {
    SCOPED_TRACE(flags->name());
    std::ostringstream err;
    // Prints the listing directly, without a parse, and expects the same text that Parse writes
    // for help and after an error message.
    flags->PrintUsage(err);
    EXPECT_EQ(err.str(), expected);
  }
}

// Byte order puts capitals first; defaults are shown only when they are
// not empty or false, text ones quoted.
TEST(FlagSetTest, ListingSortsByBytesAndQuotesDefaults) {
  std::string lower, upper;
  // Both start as the opposite of the default they are given below, so the checks at the end can
  // tell that defining a switch really wrote to its variable.
  bool on = false, off = true;
  FlagSet flags("demo");
  // The options are added in the order name, Zed, Name, a, and must be listed as Name, Zed, a,
  // name, since the bytes for N, Z, a and n are 0x4E, 0x5A, 0x61 and 0x6E. Name and name are
  // separate options. The quotes and the tab in this default have to come out escaped in the
  // listing.
  flags.AddText(&lower, "name", "say \"hi\"\t", "lower");
  flags.AddSwitch(&on, "Zed", true, "upper switch");
  flags.AddText(&upper, "Name", "", "upper");
  flags.AddSwitch(&off, "a", false, "one letter");

  std::ostringstream err;
  flags.PrintUsage(err);
  // The empty default of Name and the false default of a leave no "(default ...)" behind. The tab
  // before each description is a real one, whereas the tab inside the quoted default is shown as a
  // backslash and a t.
  EXPECT_EQ(err.str(),
            "Usage of demo:\n"
            "  -Name string\n"
            "    \tupper\n"
            "  -Zed\n"
            "    \tupper switch (default true)\n"
            "  -a\n"
            "    \tone letter\n"
            "  -name string\n"
            "    \tlower (default \"say \\\"hi\\\"\\t\")\n");
  // Defining an option sets its storage to the default at once.
  EXPECT_EQ(lower, "say \"hi\"\t");
  // No Parse has run at this point, so these values can only come from the AddSwitch calls.
  EXPECT_TRUE(on);
  EXPECT_FALSE(off);
}

}  // namespace
}  // namespace ossimar
