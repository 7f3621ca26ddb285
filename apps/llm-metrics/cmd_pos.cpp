// `llm-metrics pos [TEXT]`: the tokens and part-of-speech tags the single-fact check sees.
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "commands.hpp"
#include "host/errors.hpp"
#include "text/pos.hpp"

namespace app {

Runner add_pos_command(CLI::App& app) {
  struct Options {
    std::string text;
    bool text_given = false;
    bool single_fact = false;
    bool penn = false;
  };
  auto opts = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "pos",
      "Tokenize and tag English text with the \"en_core_web_sm\" pipeline.\n"
      "Prints a JSON array of [token, tag] pairs, where tag is the Universal POS tag\n"
      "(PROPN, ADP, NOUN, PUNCT, ...). TEXT is the text itself; without it the text is read\n"
      "from standard input. With --single-fact, prints true when every token is PROPN or ADP\n"
      "(a bare fact such as \"in New York\"; an empty text is one), else false.\n"
      "Exit status: 0 ok, 2 malformed input, 1 failure (e.g. the tagger model could not be\n"
      "loaded).");
  cmd->add_option("TEXT", opts->text, "text to tag (default: standard input)");
  cmd->add_flag("--single-fact", opts->single_fact,
                "print true or false as the faithfulness metric's single-fact rule decides");
  cmd->add_flag("--penn", opts->penn, "print [token, tag, Penn Treebank tag] triples");
  return [opts, cmd]() -> int {
    std::string input = opts->text;
    if (cmd->count("TEXT") == 0) {
      input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    const std::shared_ptr<const text::Pipeline> nlp = text::load_pipeline("en_core_web_sm");
    std::vector<text::Token> tokens;
    try {
      tokens = nlp->tag(input);
    } catch (const host::ValueError& e) {
      std::cerr << "llm-metrics pos: " << e.kind_name() << ": " << e.what() << '\n';
      return kExitUsage;
    }
    if (opts->single_fact) {
      std::cout << (text::is_single_fact(tokens) ? "true" : "false") << '\n';
      return kExitOk;
    }
    nlohmann::json out = nlohmann::json::array();
    for (const text::Token& t : tokens) {
      if (opts->penn) {
        out.push_back({t.text, t.pos_, t.tag_});
      } else {
        out.push_back({t.text, t.pos_});
      }
    }
    std::cout << out.dump() << '\n';
    return kExitOk;
  };
}

}  // namespace app
