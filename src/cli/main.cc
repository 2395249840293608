#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/platform.h"
#include "client/client.h"
#include "input/console.h"
#include "input/environment.h"
#include "input/password.h"

int main(int argc, char** argv) {
  ossimar::DisableCoreDumps();
  ossimar::PrepareStandardStreams();
  ossimar::Client client;
  std::unique_ptr<ossimar::Terminal> terminal = ossimar::MakeStdinTerminal();
  std::unique_ptr<ossimar::Environment> environment =
      ossimar::MakeProcessEnvironment();
  ossimar::Console console{std::cout, std::cerr, *terminal, environment.get()};
  ossimar::App app(client, console);
  const std::vector<std::string> args =
      ossimar::CommandLineArguments(argc, argv);
  return app.Start(args, 10, 60);
}
