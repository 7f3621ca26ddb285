// llm-metrics: score LLM output from the shell.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "commands.hpp"
#include "host/errors.hpp"
#include "host/files.hpp"
#include "host/settings.hpp"
#include "host/version.hpp"
#include "metric_commands.hpp"
#include "run_common.hpp"
#include "pipeline/metric_runner.hpp"

namespace {

// The deepest subcommand the command line reached (the application itself when none).
CLI::App* reached(CLI::App* app) {
  for (CLI::App* sub : app->get_subcommands())
    if (sub->parsed()) return reached(sub);
  return app;
}

// An option of `cmd` (or of a command above it) a mistyped `--name` may have meant: the
// nearest by edit distance, else one that begins with it, less a plural's s ("--contexts":
// --context-column).
std::string meant_option(CLI::App* cmd, const std::string& name) {
  std::vector<std::string> known;
  for (CLI::App* c = cmd; c != nullptr; c = c->get_parent())
    for (const CLI::Option* o : c->get_options())
      for (const std::string& l : o->get_lnames()) known.push_back(l);
  const std::string near = host::closest_name(name, known);
  if (!near.empty()) return near;
  std::string stem = name;
  while (!stem.empty() && (stem.back() == 's' || stem.back() == '-')) stem.pop_back();
  if (stem.size() >= 4)
    for (const std::string& k : known)
      if (k.starts_with(stem)) return k;
  return "";
}

// "did you mean" for the arguments CLI11 did not expect: unknown options and commands.
void explain_parse_error(CLI::App& app, int argc, char** argv) {
  CLI::App* cmd = reached(&app);
  if (cmd == &app || (cmd->get_subcommands({}).size() > 0 && !cmd->get_subcommands().size())) {
    // A command word that names no command: the first word after the commands reached.
    std::vector<std::string> names;
    for (const CLI::App* sub : cmd->get_subcommands({})) names.push_back(sub->get_name());
    int depth = 0;
    for (CLI::App* c = cmd; c != &app; c = c->get_parent()) ++depth;
    if (argc > depth + 1 && argv[depth + 1][0] != '-') {
      const std::string word = argv[depth + 1];
      if (std::find(names.begin(), names.end(), word) == names.end()) {
        const std::string near = host::closest_name(word, names);
        std::cerr << "llm-metrics: unknown command '" << word << "'"
                  << (near.empty() ? "" : " (did you mean '" + near + "'?)") << '\n';
        return;
      }
    }
    if (cmd == &app) return;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!arg.starts_with("--") || arg == "--") continue;
    const std::string name = arg.substr(2, arg.find('=') == std::string::npos ? std::string::npos
                                                                               : arg.find('=') - 2);
    bool known = false;
    for (CLI::App* c = cmd; c != nullptr && !known; c = c->get_parent())
      for (const CLI::Option* o : c->get_options())
        if (o->check_lname(name)) known = true;
    if (known) continue;
    const std::string near = meant_option(cmd, name);
    std::cerr << "llm-metrics " << cmd->get_name() << ": unknown option --" << name
              << (near.empty() ? std::string(" (llm-metrics " + cmd->get_name() + " --help lists them)")
                               : " (did you mean --" + near + "?)")
              << '\n';
  }
}

}  // namespace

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
    if (code != app::kExitOk) explain_parse_error(app, argc, argv);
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
      } catch (const host::RecordError& e) {
        // The input's record, named; not a usage error, as the run had begun.
        std::cerr << "llm-metrics " << sub->get_name() << ": " << e.what() << '\n';
        return app::kExitFailure;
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
