// Placeholder until the text facilities land.
#include "commands.hpp"
namespace app {
Runner add_pos_command(CLI::App& app) {
  app.add_subcommand("pos", "(not built yet)");
  return [] { return kExitFailure; };
}
}  // namespace app
