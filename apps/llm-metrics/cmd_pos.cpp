// `llm-metrics pos [TEXT]`: the tokens and part-of-speech tags the single-fact check sees;
// `llm-metrics pos --conllu FILE`: a CoNLL-U file with its UPOS column filled by the tagger.
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "commands.hpp"
#include "host/errors.hpp"
#include "output_paths.hpp"
#include "run_common.hpp"
#include "text/language.hpp"
#include "text/pos.hpp"

namespace app {

namespace {

// Keeps empty columns, which the column count of the caller depends on: "a", two tabs and "b" give
// three columns with an empty one in the middle. A line without tabs gives one column, and a
// trailing tab adds an empty last one.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> cols;
  size_t p = 0;
  while (true) {
    const size_t t = line.find('\t', p);
    cols.push_back(line.substr(p, t == std::string::npos ? std::string::npos : t - p));
    if (t == std::string::npos) return cols;
    p = t + 1;
  }
}

// Copies CoNLL-U from `in` to `out` with column 4 (UPOS) of every syntactic word replaced by
// the pipeline's tag; comments, multi-word token lines and empty nodes pass unchanged, and
// each sentence's words are tagged together, as they are written. Throws host::ValueError
// naming `name` and the line for a word line without ten columns.
void tag_conllu(const text::Pipeline& nlp, std::istream& in, std::ostream& out, const std::string& name) {
  // lines and cols grow in step, one entry each per line of the sentence, so an index means the
  // same line in both. An empty cols entry marks a line to copy as read.
  std::vector<std::string> lines;             // the sentence's lines as read
  std::vector<std::vector<std::string>> cols;  // split, for word lines; empty otherwise
  size_t line_no = 0;
  // Ends a sentence: tags its words in one call, writes its lines in their original order and
  // clears both vectors for the next one.
  auto flush = [&] {
    std::vector<std::string_view> words;
    for (const auto& c : cols) {
      // The views point into cols, so cols must not grow or shrink before tagging is done. Column
      // 2 holds the word form.
      if (!c.empty()) words.emplace_back(c[1]);
    }
    const std::vector<text::Token> tags = nlp.tag_words(words);
    // w counts words while i counts lines. With a comment, "1", "2-3", "2" and "3", the lines at i
    // = 1, 3 and 4 take tags 0, 1 and 2. This needs tag_words to return one token for each word,
    // in order.
    size_t w = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (cols[i].empty()) {
        out << lines[i] << '\n';
        continue;
      }
      std::vector<std::string>& c = cols[i];
      c[3] = tags[w++].pos_;
      for (size_t k = 0; k < c.size(); ++k) out << (k == 0 ? "" : "\t") << c[k];
      out << '\n';
    }
    lines.clear();
    cols.clear();
  };
  std::string line;
  while (std::getline(in, line)) {
    ++line_no;
    // Removes the carriage return of a CRLF file; otherwise it would stick to the last column and
    // a blank line would not look empty. Output lines end in a plain line feed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      // A blank line closes the sentence, so the tagged lines must be written before the blank
      // line itself.
      flush();
      out << '\n';
      continue;
    }
    lines.push_back(line);
    // Added before the checks below, so comments and untagged tokens also get their empty entry
    // and the two vectors stay aligned.
    cols.emplace_back();
    if (line[0] == '#') continue;
    std::vector<std::string> c = split_tabs(line);
    // The count is checked before the id, so multi-word token lines and empty nodes need ten
    // columns too.
    if (c.size() != 10) {
      throw host::ValueError(name + ":" + std::to_string(line_no) + ": a word line needs 10 tab-separated columns, got " +
                             std::to_string(c.size()));
    }
    // Multi-word tokens ("3-4") and empty nodes ("5.1") are not tagged.
    if (c[0].find_first_not_of("0123456789") == std::string::npos) cols.back() = std::move(c);
  }
  // The last sentence may end at the end of the file without a blank line after it.
  if (!lines.empty()) flush();
}

}  // namespace

Runner add_pos_command(CLI::App& app) {
  struct Options {
    std::string text;
    std::string language = "en";
    std::string conllu;
    bool single_fact = false;
    bool penn = false;
  };
  // Shared with the returned runner, because CLI11 fills the fields after this function has
  // returned.
  auto opts = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "pos",
      "Tokenize and tag text with the part-of-speech pipeline of its language\n"
      "(\"en_core_web_sm\" for English, the default; --language for de, es, fr, nl, pt).\n"
      "Prints a JSON array of [token, tag] pairs, where tag is the Universal POS tag\n"
      "(PROPN, ADP, NOUN, PUNCT, ...). TEXT is the text itself; without it the text is read\n"
      "from standard input. With --single-fact, prints true when every token is PROPN or ADP\n"
      "(a bare fact such as \"in New York\"; an empty text is one), else false.\n"
      "With --conllu FILE ('-' for standard input), tags the syntactic words of a CoNLL-U\n"
      "file as they are given and writes the file with its UPOS column filled, so that\n"
      "accuracy can be measured on any treebank.\n"
      "Exit status: 0 ok, 2 malformed input or unknown language, 1 failure (e.g. the tagger\n"
      "model could not be loaded).");
  cmd->add_option("TEXT", opts->text, "text to tag (default: standard input)");
  cmd->add_option("--language", opts->language,
                  "language of the text: ISO 639-1 code or English name; default en. With a "
                  "tagger: " + text::tagged_languages());
  cmd->add_option("--conllu", opts->conllu, "tag the words of this CoNLL-U file instead of a text");
  cmd->add_flag("--single-fact", opts->single_fact,
                "print true or false as the faithfulness metric's single-fact rule decides");
  cmd->add_flag("--penn", opts->penn,
                "print [token, tag, tagger's own tag] triples (Penn Treebank tags for English)");
  return [opts, cmd]() -> int {
    std::shared_ptr<const text::Pipeline> nlp;
    try {
      // Unknown languages surface as ValueError and exit with 2. Other exceptions, such as a
      // failed model load, are not caught here and leave the runner.
      nlp = text::load_pipeline(text::parse_language(opts->language));
    } catch (const host::ValueError& e) {
      std::cerr << "llm-metrics pos: " << e.what() << '\n';
      return kExitUsage;
    }
    if (!opts->conllu.empty()) {
      // Counts occurrences of TEXT instead of testing for an empty string, so an explicit empty
      // argument is refused as well.
      if (cmd->count("TEXT") != 0 || opts->single_fact) {
        std::cerr << "llm-metrics pos: --conllu takes no TEXT and no --single-fact\n";
        return kExitUsage;
      }
      // Standard input is passed as an empty path, since "-" names no file that could clash with
      // the output.
      check_output_paths({{.name = "--conllu", .role = "input", .path = opts->conllu == "-" ? "" : opts->conllu}},
                         {standard_output()});
      std::ifstream file;
      if (opts->conllu != "-") {
        file.open(opts->conllu, std::ios::binary);
        if (!file) {
          std::cerr << "llm-metrics pos: cannot read '" << opts->conllu << "'\n";
          return kExitUsage;
        }
      }
      // The whole result is buffered, so a malformed line late in the file leads to exit code 2
      // with nothing on standard output, not half a treebank.
      std::ostringstream out;
      try {
        tag_conllu(*nlp, opts->conllu == "-" ? std::cin : file, out,
                   opts->conllu == "-" ? std::string("<stdin>") : opts->conllu);
      } catch (const host::ValueError& e) {
        std::cerr << "llm-metrics pos: " << e.kind_name() << ": " << e.what() << '\n';
        return kExitUsage;
      }
      write_stdout(out.str());
      return kExitOk;
    }
    std::string input = opts->text;
    // An explicit empty TEXT is tagged as an empty text; only a missing one makes the command read
    // standard input to its end.
    if (cmd->count("TEXT") == 0) {
      input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    std::vector<text::Token> tokens;
    try {
      tokens = nlp->tag(input);
    } catch (const host::ValueError& e) {
      std::cerr << "llm-metrics pos: " << e.kind_name() << ": " << e.what() << '\n';
      return kExitUsage;
    }
    if (opts->single_fact) {
      write_stdout(text::is_single_fact(tokens) ? "true\n" : "false\n");
      return kExitOk;
    }
    nlohmann::json out = nlohmann::json::array();
    for (const text::Token& t : tokens) {
      if (opts->penn) {
        // The array gains one inner array per token, such as ["in", "ADP", "IN"] here or ["in",
        // "ADP"] below. The two-string form stays an array because out is itself an array; pushed
        // onto a JSON object, it would become a member.
        out.push_back({t.text, t.pos_, t.tag_});
      } else {
        out.push_back({t.text, t.pos_});
      }
    }
    write_stdout(out.dump() + "\n");
    return kExitOk;
  };
}

}  // namespace app
