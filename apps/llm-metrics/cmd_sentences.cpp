// Placeholder until the text facilities land.
#include "commands.hpp"
namespace app {
Runner add_sentences_command(CLI::App& app) {
  app.add_subcommand("sentences", "(not built yet)");
  return [] { return kExitFailure; };
}
}  // namespace app
