// `llm-metrics sentences [FILE]`: the sentences the faithfulness metric sees in a text.
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "commands.hpp"
#include "host/errors.hpp"
#include "output_paths.hpp"
#include "run_common.hpp"
#include "text/language.hpp"
#include "text/sentences.hpp"

namespace app {

Runner add_sentences_command(CLI::App& app) {
  struct Options {
    std::string file;
    std::string language = "en";
    bool pretty = false;
  };
  // CLI11 writes into these fields after this function has returned, so the runner shares their
  // ownership.
  auto opts = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "sentences",
      "Split text into sentences, as the faithfulness metric does.\n"
      "Reads UTF-8 text from FILE (or standard input when FILE is absent or '-') and prints\n"
      "a JSON array of the sentences in text order (Punkt with NLTK's parameters for the\n"
      "language, English unless --language says otherwise).\n"
      "A text with no sentences prints []. Exit status: 0 ok, 2 unreadable or malformed\n"
      "input, 1 failure (e.g. the splitter's parameters could not be loaded).");
  cmd->add_option("FILE", opts->file, "text file to split (default: standard input)");
  cmd->add_flag("--pretty", opts->pretty, "indent the JSON output, one sentence per line");
  cmd->add_option("--language", opts->language,
                  "language of the text: ISO 639-1 code or English name (de, german, ...); "
                  "default en. Known: " + text::known_languages());
  return [opts]() -> int {
    text::Language language;
    try {
      // The language is settled before any input is read, so a wrong code fails at once instead of
      // waiting for standard input to end.
      language = text::parse_language(opts->language);
    } catch (const host::ValueError& e) {
      std::cerr << "llm-metrics sentences: " << e.what() << '\n';
      return kExitUsage;
    }
    // A "-" is turned into an empty path, the same value the option has when FILE is absent,
    // because neither names a file on disk.
    check_output_paths({{.name = "FILE", .role = "input", .path = opts->file == "-" ? "" : opts->file}},
                       {standard_output()});
    std::string input;
    if (opts->file.empty() || opts->file == "-") {
      input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      // Binary mode hands the bytes to the splitter as stored, without line-end translation on
      // platforms that do it.
      std::ifstream in(opts->file, std::ios::binary);
      if (!in) {
        std::cerr << "llm-metrics sentences: cannot read '" << opts->file << "'\n";
        return kExitUsage;
      }
      input.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<std::string> sentences;
    try {
      // A ValueError here means the text was rejected and gives exit code 2. Anything else leaves
      // the runner as a failure.
      sentences = text::sent_tokenize(input, language);
    } catch (const host::ValueError& e) {
      std::cerr << "llm-metrics sentences: " << e.kind_name() << ": " << e.what() << '\n';
      return kExitUsage;
    }
    // An indent of -1 is nlohmann's compact form on one line, while 2 puts each sentence on its
    // own line. An empty vector converts to an empty array, not to null.
    write_stdout(nlohmann::json(sentences).dump(opts->pretty ? 2 : -1) + "\n");
    return kExitOk;
  };
}

}  // namespace app
