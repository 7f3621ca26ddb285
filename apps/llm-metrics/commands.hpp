// Subcommands of the llm-metrics tool. Each lives in its own source file and adds itself to
// the CLI11 application; it returns the function that runs it once parsing succeeded.
//
// Exit codes shared by every subcommand: 0 success, 2 bad usage or input, 1 failure while
// scoring.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <stdexcept>

namespace app {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

using Runner = std::function<int()>;

// Bad usage or input (a missing column, an unreadable file, a malformed configuration):
// main() prints it and exits with kExitUsage. Anything else thrown while a command runs is a
// failure while scoring (kExitFailure).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One registration function per subcommand file.
Runner add_sentences_command(CLI::App& app);
Runner add_pos_command(CLI::App& app);
Runner add_merge_command(CLI::App& app);
Runner add_evaluate_command(CLI::App& app);
Runner add_calibrate_command(CLI::App& app);
Runner add_models_command(CLI::App& app);
Runner add_serve_command(CLI::App& app);

}  // namespace app
