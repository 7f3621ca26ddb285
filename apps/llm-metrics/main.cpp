// llm-metrics: score LLM output from the shell.
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "commands.hpp"
#include "host/errors.hpp"
#include "host/files.hpp"
#include "host/version.hpp"
#include "metric_commands.hpp"
#include "run_common.hpp"
#include "pipeline/metric_runner.hpp"

int main(int argc, char** argv) {
  // Ctrl-C or a scheduler's SIGTERM ends the run as before, leaving no half-written output.
  host::remove_temporary_files_on_signals();
  CLI::App app{
      "llm-metrics: score text written by large language models.\n"
      "Faithfulness of RAG answers to their context passages, and BLANC usefulness of\n"
      "summaries. Run `llm-metrics <command> --help` for a command's options."};
  app.set_version_flag("--version", std::string("llm-metrics ") + host::kVersion);
  app.require_subcommand(1);

  // Registration order is the order --help lists the commands in.
  std::map<CLI::App*, app::Runner> runners;
  auto add = [&](const std::function<app::Runner(CLI::App&)>& fn) {
    const size_t before = app.get_subcommands({}).size();
    app::Runner run = fn(app);
    auto subs = app.get_subcommands({});
    if (subs.size() > before) runners[subs.back()] = std::move(run);
  };
  // One subcommand per metric, in the order the metrics are registered.
  pipeline::register_builtin_runners();
  for (const std::string& name : pipeline::runner_names())
    add([&](CLI::App& a) { return app::add_metric_command(a, pipeline::runner(name)); });
  add(app::add_merge_command);
  add(app::add_evaluate_command);
  add(app::add_calibrate_command);
  add(app::add_sentences_command);
  add(app::add_pos_command);
  add(app::add_models_command);
  add(app::add_serve_command);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e) == 0 ? app::kExitOk : app::kExitUsage;
    try {
      app::flush_stdout();  // --help and --version print there too
    } catch (const host::Error& error) {
      std::cerr << "llm-metrics: " << error.what() << '\n';
      return app::kExitFailure;
    }
    return code;
  }
  for (auto& [sub, run] : runners) {
    if (sub->parsed()) {
      try {
        const int code = run();
        // What a command printed with std::cout is only out once flushed; a full disk or a
        // closed pipe shows there.
        app::flush_stdout();
        return code;
      } catch (const app::UsageError& e) {
        std::cerr << "llm-metrics " << sub->get_name() << ": " << e.what() << '\n';
        return app::kExitUsage;
      } catch (const host::Error& e) {
        std::cerr << "llm-metrics: " << e.kind_name() << ": " << e.what() << '\n';
        return app::kExitFailure;
      } catch (const std::exception& e) {
        std::cerr << "llm-metrics: " << e.what() << '\n';
        return app::kExitFailure;
      }
    }
  }
  return app::kExitUsage;
}
