// llm-metrics blanc: BLANC-help scores of summaries against their documents.
//
//   llm-metrics blanc --input news.csv --document-column document --summary-column summary
//       [--id-column id] [--config config.json] [--record-level] [--mlm builtin|DIR]
//
// The summaries are the predictions and the documents the references; the id column, when the
// table has it, gives the record identifiers. The result map is printed as JSON. A result that
// is the metric's error record is printed too, and the command then exits with 1.
#include <dlfcn.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "commands.hpp"
#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "host/metric.hpp"
#include "host/paths.hpp"
#include "host/value.hpp"

#if __has_include("blanc_help/library.hpp")
#include "blanc_help/library.hpp"
#define LLM_METRICS_HAVE_BLANC_HELP 1
#endif

namespace app {

namespace {

struct BlancArgs {
  std::string input;
  std::string document_column;
  std::string summary_column;
  std::string id_column = "id";
  std::string config;
  bool record_level = false;
  std::string mlm = "builtin";
};

host::Value read_config(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw host::ValueError("cannot read configuration file '" + path + "'");
  std::stringstream text;
  text << in.rdbuf();
  host::Value config = host::Value::parse(text.str());
  if (!config.is_map())
    throw host::ValueError("configuration file '" + path + "' must hold a JSON object, got " +
                           std::string(config.kind_name()));
  return config;
}

// The masked LM is a process-wide choice of the BlancHelp library, which lies beside the
// BLANC-help module; the library is reached the way the metric reaches it, by its location.
void choose_masked_lm(const std::string& spec) {
#ifndef LLM_METRICS_HAVE_BLANC_HELP
  throw host::ImportError("this build has no BLANC implementation; cannot use masked LM '" + spec + "'");
#else
  const std::string path = host::module_root() + "/metrics/llm/common/" + blanc_help::kLibraryFileName;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr)
    throw host::ImportError("BLANC implementation library '" + path + "' could not be loaded: " +
                            ::dlerror());
  auto entry = reinterpret_cast<blanc_help::LibraryEntry>(::dlsym(handle, blanc_help::kLibraryEntrySymbol));
  if (entry == nullptr || entry() == nullptr)
    throw host::ImportError("'" + path + "' is not the BLANC implementation library");
  entry()->set_masked_lm(spec);  // the library stays loaded for the metric to use
#endif
}

int run_blanc(const BlancArgs& args, bool id_column_given) {
  host::DataFrame table = host::read_table(args.input);
  for (const std::string* column : {&args.document_column, &args.summary_column}) {
    if (!table.has_column(*column)) {
      std::cerr << "llm-metrics blanc: column '" << *column << "' not in " << args.input << '\n';
      return kExitUsage;
    }
  }
  const bool has_ids = table.has_column(args.id_column);
  if (id_column_given && !has_ids) {
    std::cerr << "llm-metrics blanc: id column '" << args.id_column << "' not in " << args.input << '\n';
    return kExitUsage;
  }
  host::Value config = args.config.empty() ? host::Value::map() : read_config(args.config);
  if (args.record_level) config["record_level"] = true;
  if (args.mlm != "builtin") choose_masked_lm(args.mlm);

  host::load_module(host::module_root() + "/metrics/llm/common/impl/libblanc.so");
  std::unique_ptr<host::LLMMetric> metric =
      host::service_provider<host::LLMMetric>::create("BlancScore");
  metric->initialize(host::Value::map({{"configuration", config}}));

  const host::DataFrame predictions = table.select({args.summary_column});
  const host::DataFrame references = table.select({args.document_column});
  host::Value options = host::Value::map();
  if (has_ids) options["record_ids"] = host::Value(host::List(table.column(args.id_column)));
  const host::Value result = metric->compute(nullptr, &predictions, &references, options);
  std::cout << result.dump(2) << '\n';
  if (result.is_map() && result.contains("error")) {
    const std::string& text = result.at("error").as_text();
    std::cerr << "llm-metrics blanc: " << text.substr(0, text.find(". Stacktrace: ")) << '\n';
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

Runner add_blanc_command(CLI::App& app) {
  auto args = std::make_shared<BlancArgs>();
  CLI::App* cmd = app.add_subcommand(
      "blanc", "BLANC-help: how much each summary helps a masked language model fill in its document");
  cmd->add_option("--input", args->input, "Table of records (.csv, .jsonl)")->required();
  cmd->add_option("--document-column", args->document_column, "Column of the documents (references)")
      ->required();
  cmd->add_option("--summary-column", args->summary_column, "Column of the summaries (predictions)")
      ->required();
  CLI::Option* id = cmd->add_option("--id-column", args->id_column,
                                    "Column of record identifiers, used when present")
                        ->capture_default_str();
  cmd->add_option("--config", args->config, "Metric configuration (JSON object)");
  cmd->add_flag("--record-level", args->record_level, "One score per record as well");
  cmd->add_option("--mlm", args->mlm, "Masked language model: builtin, or a model directory")
      ->capture_default_str();
  return [args, id] { return run_blanc(*args, id->count() > 0); };
}

}  // namespace app
