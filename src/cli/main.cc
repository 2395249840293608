/*
 * Wires the program together: the client, terminal and environment are built first, then lent to
 * the console and the app, and the result of Start becomes the exit status.
 */
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/platform.h"
#include "client/client.h"
#include "dns/cares_resolver.h"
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
  ossimar::Console console{std::cout, std::cerr, *terminal};
  // The console gets a bare pointer: `environment` keeps ownership and, being declared earlier, is
  // destroyed after the console and the app.
  console.environment = environment.get();
  console.err_is_terminal = ossimar::StandardErrorIsTerminal();
  ossimar::App app(client, console, ossimar::NewCaresResolver);
  const std::vector<std::string> args =
      ossimar::CommandLineArguments(argc, argv);
  return app.Start(args, ossimar::kVerifyRetries,
                   ossimar::kVerifyDelaySeconds);
}
