#include "trust/trust.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "support/fake_system.h"

namespace ossimar {
namespace {

using testing::FakeFileSystem;
using Step = FakeFileSystem::Step;

constexpr char kBase[] = "-----BASE-----\n";
constexpr char kExtra[] = "-----EXTRA-----\n";

TEST(JoinCABundleTest, JoinsBaseAndExtraOrSaysWhyTheExtraCannotBeRead) {
  struct Case {
    const char* name;
    std::string base_file;
    // A failure for the file named; the name exists otherwise.
    std::optional<std::pair<std::string, std::pair<Step, std::string>>> fault =
        std::nullopt;
    bool extra_is_directory = false;
    std::string bundle;
    std::string error = "";  // empty: no error
  };
  const Case cases[] = {
      {.name = "base and extra",
       .base_file = "base.pem",
       .bundle = std::string(kBase) + "\n" + kExtra},
      {.name = "no base", .base_file = "", .bundle = kExtra},
      {.name = "a missing base is left out",
       .base_file = "missing.pem",
       .bundle = kExtra},
      {.name = "an unreadable base is left out",
       .base_file = "base.pem",
       .fault = std::pair{"base.pem", std::pair{Step::kOpen, "Permission denied"}},
       .bundle = kExtra},
      {.name = "extra not readable",
       .base_file = "base.pem",
       .fault = std::pair{"extra.pem", std::pair{Step::kOpen, "Permission denied"}},
       .bundle = std::string(kBase) + "\n",
       .error = "failed to load CA file: open extra.pem: Permission denied"},
      {.name = "extra is a directory",
       .base_file = "base.pem",
       .extra_is_directory = true,
       .bundle = std::string(kBase) + "\n",
       .error = "failed to load CA file: read extra.pem: Is a directory"},
      {.name = "extra read error",
       .base_file = "base.pem",
       .fault = std::pair{"extra.pem", std::pair{Step::kRead, "Input/output error"}},
       .bundle = std::string(kBase) + "\n",
       .error = "failed to load CA file: read extra.pem: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem files;
    files.AddFile("base.pem", kBase);
    if (c.extra_is_directory) {
      files.AddDirectory("extra.pem");
    } else {
      files.AddFile("extra.pem", kExtra);
    }
    if (c.fault) {
      files.FailAt(c.fault->first, c.fault->second.first,
                   c.fault->second.second);
    }
    Trust trust;

    JoinCABundle(trust, c.base_file, "extra.pem", files);

    EXPECT_EQ(trust.ca_bundle, c.bundle);
    EXPECT_EQ(trust.error ? trust.error->message() : "", c.error);
    if (trust.error) {
      ASSERT_NE(trust.error->cause(), nullptr);
      EXPECT_EQ(trust.error->cause()->message(),
                c.error.substr(std::string("failed to load CA file: ").size()));
    }
  }
}

}  // namespace
}  // namespace ossimar
