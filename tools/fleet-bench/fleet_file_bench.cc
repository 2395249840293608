// Times the reading of a large fleet file: the whole of ReadFleetFile, and
// toml++'s parse of the same text alone, so that a slow read shows whether
// the parser or the checks after it take the time.
//   ossimar_fleet_bench [TENANTS [RUNS]]     defaults: 10000 tenants, 20 runs

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fleet/fleet_file.h"
#include "fleet/toml.h"

namespace ossimar {
namespace {

// Half the tenants with their own files, half with Let's Encrypt, and the
// tenant IDs in the forms people paste.
std::string MakeFleet(int tenants) {
  std::string text =
      "# Generated fleet\n"
      "user = \"admin@partner.example\"\n"
      "hostURL = \"https://cloud.partner.example\"\n";
  char id[64];
  for (int i = 0; i < tenants; ++i) {
    std::snprintf(id, sizeof id,
                  i % 3 == 0 ? "{%08x-2222-3333-4444-%012x}"
                             : "%08x-2222-3333-4444-%012x",
                  0x10000000u + static_cast<unsigned>(i),
                  static_cast<unsigned>(i * 7919));
    const std::string cname = "portal-" + std::to_string(i) + ".customer-" +
                              std::to_string(i / 10) + ".example";
    text += "\n[[tenant]]\nid = \"" + std::string(id) + "\"\ncname = \"" +
            cname + "\"\n";
    if (i % 2 == 0) {
      text += "cert = \"live/" + cname + "/fullchain.pem\"\nkey = \"live/" +
              cname + "/privkey.pem\"\n";
    } else {
      text += "letsencrypt = true\n";
    }
  }
  return text;
}

// Milliseconds of each of `runs` calls of `step`, sorted.
std::vector<double> Time(int runs, const std::function<bool()>& step) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!step()) std::exit(1);
    times.push_back(std::chrono::duration<double, std::milli>(
                        std::chrono::steady_clock::now() - start)
                        .count());
  }
  std::sort(times.begin(), times.end());
  return times;
}

void Print(const char* what, const std::vector<double>& times) {
  std::printf("  %-28s median %7.1f ms, min %7.1f ms, max %7.1f ms\n", what,
              times[times.size() / 2], times.front(), times.back());
}

int Run(int tenants, int runs) {
  const std::string text = MakeFleet(tenants);
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("ossimar-fleet-bench-" + std::to_string(tenants) + ".toml");
  std::ofstream(path, std::ios::binary) << text;

  std::printf("  %d tenants, %.2f MB, %d runs each\n", tenants,
              static_cast<double>(text.size()) / (1024 * 1024), runs);
  Print("ReadFleetFile", Time(runs, [&] {
          const Result<Fleet> fleet = ReadFleetFile(path.string());
          if (!fleet)
            std::fprintf(stderr, "%s\n", fleet.error().message().c_str());
          return fleet && fleet->tenants.size() == static_cast<size_t>(tenants);
        }));
  Print("toml++ parse alone", Time(runs, [&] {
          return static_cast<bool>(toml::parse(text, path.string()));
        }));
  Print("toml++ parse, no file name",
        Time(runs, [&] { return static_cast<bool>(toml::parse(text)); }));
  std::filesystem::remove(path);
  return 0;
}

}  // namespace
}  // namespace ossimar

int main(int argc, char** argv) {
  const int tenants = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  if (tenants <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: %s [TENANTS [RUNS]]\n", argv[0]);
    return 2;
  }
  return ossimar::Run(tenants, runs);
}
