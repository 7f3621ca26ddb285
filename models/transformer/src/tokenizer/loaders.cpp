// Reading a Tokenizer from tokenizer.json, a SentencePiece spm.model or a BERT vocab.txt.
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <unordered_map>

#include "host/errors.hpp"
#include "models/transformer/tokenizer.hpp"
#include "tokenizer/sentencepiece_model.hpp"
#include "tokenizer/tokenizer_impl.hpp"

namespace models::transformer {

using nlohmann::json;
using tokenizer::TemplateItem;

namespace {

// Binary mode hands the bytes over unchanged, line ends included, so callers must deal with "\r"
// themselves. An empty file gives an empty string; only a failed open throws here.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw host::ValueError("cannot read tokenizer file '" + path + "'");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Accepts both spellings of a template, a string of space-separated words or a list of objects,
// and returns the items in the order they are to be emitted.
std::vector<TemplateItem> parse_template(const json& j, const std::string& label) {
  std::vector<TemplateItem> items;
  if (j.is_string()) {  // "[CLS]:0 $A:0 [SEP]:0"
    std::istringstream in(j.get<std::string>());
    for (std::string w; in >> w;) {
      TemplateItem it;
      std::string name = w;
      // Searching from the right splits off only the last colon, so a token name may itself
      // contain one. "[SEP]:1" gives the name "[SEP]" and type id 1; a word whose only colon comes
      // first is kept whole as a name.
      if (auto c = w.rfind(':'); c != std::string::npos && c > 0) {
        name = w.substr(0, c);
        it.type_id = std::stoi(w.substr(c + 1));
      }
      if (name == "$A" || name == "$" || name == "$0") {
        it.sequence = 0;
      } else if (name == "$B" || name == "$1") {
        it.sequence = 1;
      } else {
        it.special = true;
        it.name = name;
      }
      items.push_back(it);
    }
    return items;
  }
  if (!j.is_array()) throw host::ValueError("tokenizer '" + label + "': template is not a list");
  for (const auto& e : j) {
    TemplateItem it;
    // List entries look like {"SpecialToken": {"id": "[CLS]", "type_id": 0}} or {"Sequence":
    // {"id": "B", "type_id": 1}}. A missing type_id means 0, and a Sequence id other than "B"
    // selects the first text.
    if (auto s = e.find("SpecialToken"); s != e.end()) {
      it.special = true;
      it.name = s->at("id").get<std::string>();
      it.type_id = s->value("type_id", 0);
    } else if (auto q = e.find("Sequence"); q != e.end()) {
      it.sequence = q->at("id").get<std::string>() == "B" ? 1 : 0;
      it.type_id = q->value("type_id", 0);
    } else {
      throw host::ValueError("tokenizer '" + label + "': unknown template piece " + e.dump());
    }
    items.push_back(it);
  }
  return items;
}

// Turns the post_processor object into the single and pair templates plus the ids behind their
// special names, and sets has_template once both are filled. JSON null and ByteLevel leave the
// tokenizer without a template, since neither inserts tokens.
void set_template(Tokenizer::Impl& t, const json& j, const std::string& label) {
  if (j.is_null()) return;
  const std::string type = j.value("type", std::string());
  // Reads a two-element array such as ["[SEP]", 102] as token text and id. A missing key or wrong
  // shape throws a json exception, which from_json reports as a malformed tokenizer.
  auto pair_of = [&](const char* key) {
    const auto& v = j.at(key);
    return std::make_pair(v.at(0).get<std::string>(), v.at(1).get<int>());
  };
  if (type == "TemplateProcessing") {
    t.single = parse_template(j.at("single"), label);
    t.pair = parse_template(j.at("pair"), label);
    // The ids are a list because one name in a template may stand for several tokens.
    for (const auto& [name, token] : j.at("special_tokens").items()) {
      t.special_ids[name] = token.at("ids").get<std::vector<int>>();
    }
    t.has_template = true;
  } else if (type == "RobertaProcessing" || type == "BertProcessing") {
    auto [sep, sep_id] = pair_of("sep");
    auto [cls, cls_id] = pair_of("cls");
    t.special_ids[sep] = {sep_id};
    t.special_ids[cls] = {cls_id};
    auto sp = [](const std::string& n, int type_id) { return tokenizer::TemplateItem{true, n, 0, type_id}; };
    auto sq = [](int s, int type_id) { return tokenizer::TemplateItem{false, "", s, type_id}; };
    t.single = {sp(cls, 0), sq(0, 0), sp(sep, 0)};
    // RoBERTa puts two separators between the texts, BERT one.
    if (type == "RobertaProcessing") {
      t.pair = {sp(cls, 0), sq(0, 0), sp(sep, 0), sp(sep, 1), sq(1, 1), sp(sep, 1)};
    } else {
      t.pair = {sp(cls, 0), sq(0, 0), sp(sep, 0), sq(1, 1), sp(sep, 1)};
    }
    t.has_template = true;
  } else if (type == "Sequence") {
    // Each processor is applied to the same Impl, so a later template replaces an earlier single
    // and pair, while special_ids gathers the names of them all.
    for (const auto& p : j.at("processors")) {
      if (p.value("type", std::string()) != "ByteLevel") set_template(t, p, label);
    }
  } else if (type != "ByteLevel") {
    throw host::ValueError("tokenizer '" + label + "': unsupported post_processor type '" + type + "'");
  }
}

}  // namespace

std::shared_ptr<const Tokenizer> Tokenizer::from_file(const std::string& path) {
  return from_json(read_file(path), path);
}

// Builds the Impl in dependency order: vocabulary, model, added tokens, then the text stages and
// the template. The label appears only in error messages. JSON errors are rethrown as
// host::ValueError, so callers need not know the JSON library.
std::shared_ptr<const Tokenizer> Tokenizer::from_json(const std::string& text, const std::string& label) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    throw host::ValueError("tokenizer '" + label + "' is not valid JSON: " + e.what());
  }
  // The Impl lives on the heap because the model keeps a reference to its vocab. Moving the
  // unique_ptr at the end leaves that address unchanged; moving the Impl itself would break the
  // reference.
  auto t = std::make_unique<Impl>();
  t->label = label;
  try {
    if (!j.is_object() || !j.contains("model") || !j.at("model").is_object()) {
      throw host::ValueError("tokenizer '" + label + "' has no model object");
    }
    const json& m = j.at("model");
    std::string type = m.value("type", std::string());
    if (type.empty()) {  // older files omit it; infer as the Rust library does
      // Merges are tested first because a BPE model has a vocab as well. Without them, an array
      // vocab holds scored pieces and an object vocab maps text to id.
      if (m.contains("merges")) {
        type = "BPE";
      } else if (m.contains("vocab") && m.at("vocab").is_array()) {
        type = "Unigram";
      } else if (m.contains("vocab")) {
        type = "WordPiece";
      }
    }
    if (type == "WordPiece") {
      t->kind = TokenizerModel::kWordPiece;
      for (const auto& [tok, id] : m.at("vocab").items()) t->vocab.add(tok, id.get<int>());
      t->subword_prefix = m.value("continuing_subword_prefix", std::string("##"));
      const std::string unk = m.value("unk_token", std::string("[UNK]"));
      t->unk = t->vocab.find(unk);
      // The unknown token is mandatory for WordPiece, whereas the BPE branch below accepts a model
      // without one.
      if (t->unk < 0) throw host::ValueError("tokenizer '" + label + "': unk_token '" + unk + "' not in vocab");
      t->model = tokenizer::wordpiece_model(t->vocab, t->unk, t->subword_prefix,
                                                  m.value("max_input_chars_per_word", 100));
    } else if (type == "BPE") {
      t->kind = TokenizerModel::kBpe;
      for (const auto& [tok, id] : m.at("vocab").items()) t->vocab.add(tok, id.get<int>());
      std::unordered_map<std::string, int> ranks;
      int rank = 0;
      // Both merge spellings, "a b" and ["a", "b"], become the key "a b", which is exactly what
      // BpeModel builds when it looks up two neighbours. The position in the list is the priority.
      // A repeated merge still uses up a rank, but emplace keeps its first, lower one.
      for (const auto& mg : m.at("merges")) {
        std::string key;
        if (mg.is_string()) {
          key = mg.get<std::string>();
        } else {
          key = mg.at(0).get<std::string>() + " " + mg.at(1).get<std::string>();
        }
        ranks.emplace(std::move(key), rank++);
      }
      // A named token that is not in the vocabulary gives -1, and BpeModel then drops unknown
      // symbols instead of failing.
      if (auto u = m.find("unk_token"); u != m.end() && u->is_string()) t->unk = t->vocab.find(u->get<std::string>());
      // BpeModel joins symbols exactly as they stand and has no notion of a prefix or suffix, so a
      // file that relies on one is refused.
      if (!m.value("continuing_subword_prefix", std::string()).empty() ||
          !m.value("end_of_word_suffix", std::string()).empty()) {
        throw host::ValueError("tokenizer '" + label + "': BPE with subword prefixes or suffixes is not supported");
      }
      t->model = tokenizer::bpe_model(t->vocab, std::move(ranks), t->unk);
    } else if (type == "Unigram") {
      t->kind = TokenizerModel::kUnigram;
      std::vector<float> scores;
      int id = 0;
      // A piece's id is its position in the list, and scores grows in step so that scores[id]
      // belongs to that piece. This holds even for repeated text, where the vocabulary keeps the
      // first id but the later slot still gets its score.
      for (const auto& e : m.at("vocab")) {
        t->vocab.add(e.at(0).get<std::string>(), id++);
        scores.push_back(e.at(1).get<float>());
      }
      t->unk = m.value("unk_id", 0);
      // At this point id equals the number of pieces, so it serves as the exclusive upper bound.
      if (t->unk < 0 || t->unk >= id) throw host::ValueError("tokenizer '" + label + "': unk_id out of range");
      if (m.value("byte_fallback", false)) {
        throw host::ValueError("tokenizer '" + label + "': Unigram byte_fallback is not supported");
      }
      t->model = tokenizer::unigram_model(t->vocab, std::move(scores), t->unk);
    } else {
      throw host::ValueError("tokenizer '" + label + "': unsupported model type '" + type + "'");
    }
    // These go into the vocabulary after the model was built, which works because the model refers
    // to it instead of copying it. Text that is already known keeps its existing id there, as
    // Vocabulary::add does not overwrite.
    if (auto a = j.find("added_tokens"); a != j.end() && a->is_array()) {
      for (const auto& e : *a) {
        tokenizer::AddedToken at;
        at.content = e.at("content").get<std::string>();
        at.id = e.at("id").get<int>();
        at.special = e.value("special", false);
        at.lstrip = e.value("lstrip", false);
        at.rstrip = e.value("rstrip", false);
        at.single_word = e.value("single_word", false);
        t->vocab.add(at.content, at.id);
        t->added.push_back(std::move(at));
      }
    }
    // A missing key is passed on as JSON null, so it behaves the same as an explicit null: no such
    // stage.
    t->normalizer = tokenizer::make_normalizer(j.value("normalizer", json()), label);
    t->pre_tokenizer = tokenizer::make_pre_tokenizer(j.value("pre_tokenizer", json()), label);
    set_template(*t, j.value("post_processor", json()), label);
  } catch (const json::exception& e) {
    // The host::ValueErrors thrown above match neither handler and leave with their own, more
    // precise message.
    throw host::ValueError("tokenizer '" + label + "' is malformed: " + e.what());
  } catch (const std::regex_error& e) {
    throw host::ValueError("tokenizer '" + label + "' has a pattern the engine cannot compile: " + e.what());
  }
  // Has to wait until the vocabulary and the added list are complete.
  t->find_specials();
  return std::make_shared<const Tokenizer>(std::move(t));
}

// Builds by hand what from_json reads from a file: vocabulary with scores, normalisers, Metaspace,
// Unigram model, added tokens and template. The options select the variant; fairseq_ids changes
// the numbering, while t5 changes the template and adds sentinel tokens.
std::shared_ptr<const Tokenizer> Tokenizer::from_sentencepiece(const std::string& path,
                                                               const SentencePieceOptions& options) {
  SentencePieceModel spm = SentencePieceModel::from_file(path);
  if (spm.model_type != 1) {
    throw host::ValueError("SentencePiece model '" + path + "' is not a Unigram model (type " +
                           std::to_string(spm.model_type) + ")");
  }
  auto t = std::make_unique<Impl>();
  t->label = path;
  t->kind = TokenizerModel::kUnigram;
  std::vector<float> scores;
  // Model piece i has id i, or, numbered as fairseq did: i + 1 after <s> <pad> </s> <unk>,
  // whose scores (never used: they are added tokens) are 0; the model's own <unk>, <s>, </s>
  // (pieces 0-2) map onto those.
  const int offset = options.fairseq_ids ? 1 : 0;
  if (options.fairseq_ids) {
    for (const char* s : {"<s>", "<pad>", "</s>", "<unk>"}) {
      // The current size of scores is the next id, so the four tokens receive 0 to 3 and their
      // scores land at the same indexes.
      t->vocab.add(s, static_cast<int>(scores.size()));
      scores.push_back(0.0f);
    }
  }
  // Skipping pieces 0-2 while adding 1 keeps ids and scores aligned: piece 3 gets id 4, and its
  // score is the fifth entry, scores[4].
  for (std::size_t i = options.fairseq_ids ? 3 : 0; i < spm.pieces.size(); ++i) {
    t->vocab.add(spm.pieces[i].text, static_cast<int>(i) + offset);
    scores.push_back(spm.pieces[i].score);
  }
  // 3 is the position of <unk> in the list above.
  t->unk = options.fairseq_ids ? 3 : spm.unk_id;
  if (options.fairseq_ids) {
    const int mask = static_cast<int>(spm.pieces.size()) + offset;
    t->vocab.add("<mask>", mask);
    scores.push_back(0.0f);
    for (int id = 0; id < 4; ++id) {
      t->added.push_back({t->vocab.tokens[static_cast<std::size_t>(id)], id, true, false, false, false});
    }
    t->added.push_back({"<mask>", mask, true, true, false, false});
  }
  // The pipeline Hugging Face derives from such a model for DeBERTa-v2/v3: [lowercase,] strip,
  // the precompiled map, runs of spaces collapsed; Metaspace; [CLS] A [SEP] (B [SEP]).
  std::vector<std::unique_ptr<tokenizer::Normalizer>> norms;
  if (options.tex_quotes) {
    norms.push_back(tokenizer::replace_normalizer("``", false, "\""));
    norms.push_back(tokenizer::replace_normalizer("''", false, "\""));
  }
  // The order matters: NFKD first splits an accented letter into its base letter and combining
  // marks, and only then can StripAccents remove the marks.
  if (options.strip_accents) {
    norms.push_back(tokenizer::make_normalizer(json{{"type", "NFKD"}}, path));
    norms.push_back(tokenizer::make_normalizer(json{{"type", "StripAccents"}}, path));
  }
  if (options.lowercase) norms.push_back(tokenizer::lowercase_normalizer());
  // T5 text keeps its outer spaces here; the last normaliser still shortens a run of them to one.
  if (!options.t5) norms.push_back(tokenizer::strip_normalizer(true, true));
  if (!spm.precompiled_charsmap.empty()) {
    norms.push_back(tokenizer::precompiled_normalizer(spm.precompiled_charsmap));
  }
  // Comes last so that runs of spaces left by the earlier steps are collapsed too.
  norms.push_back(tokenizer::replace_normalizer(" {2,}", true, " "));
  t->normalizer = tokenizer::sequence_normalizer(std::move(norms));
  t->pre_tokenizer = tokenizer::metaspace_pre_tokenizer(
      tokenizer::kMetaspace, spm.add_dummy_prefix ? tokenizer::MetaspacePrepend::kAlways : tokenizer::MetaspacePrepend::kNever,
      true);
  // The scores are moved into the model here, so every score must have been pushed before this
  // line. The tokens added below get none.
  t->model = tokenizer::unigram_model(t->vocab, std::move(scores), t->unk);
  // Pieces are matched in the input as whole tokens when they are control, user-defined or unknown
  // ones. The index can serve as the id only because the offset is 0 without fairseq_ids; that
  // numbering has listed its special tokens already.
  for (std::size_t i = 0; i < spm.pieces.size() && !options.fairseq_ids; ++i) {
    const auto type = spm.pieces[i].type;
    if (type == SentencePieceModel::PieceType::kControl || type == SentencePieceModel::PieceType::kUserDefined ||
        type == SentencePieceModel::PieceType::kUnknown) {
      if (spm.pieces[i].text.empty() || spm.pieces[i].text[0] == '<') continue;  // <s>, </s>, <unk> pieces
      t->added.push_back({spm.pieces[i].text, static_cast<int>(i), true, false, false, false});
    }
  }
  for (const auto& [tok, id] : options.extra_tokens) {
    t->vocab.add(tok, id);
    t->added.push_back({tok, id, true, false, false, false});
  }
  if (options.t5) {
    // Picks up the control and unknown pieces that start with '<', such as </s>, which the loop
    // above passes over.
    for (std::size_t i = 0; i < spm.pieces.size(); ++i) {
      const auto type = spm.pieces[i].type;
      if (type == SentencePieceModel::PieceType::kControl || type == SentencePieceModel::PieceType::kUnknown) {
        t->added.push_back({spm.pieces[i].text, static_cast<int>(i), true, false, false, false});
      }
    }
    const int pieces = static_cast<int>(spm.pieces.size());
    // The numbering runs backwards, with the highest k right after the last piece. For 32000
    // pieces and 100 extra ids, <extra_id_99> is 32000 and <extra_id_0> is 32099.
    for (int k = options.extra_ids - 1; k >= 0; --k) {
      const std::string tok = "<extra_id_" + std::to_string(k) + ">";
      const int id = pieces + options.extra_ids - 1 - k;
      t->vocab.add(tok, id);
      t->added.push_back({tok, id, true, false, false, false});
    }
    // Needed here as well, because this branch returns before the call below.
    t->find_specials();
    const int eos = t->vocab.find("</s>");
    if (eos < 0) throw host::ValueError("SentencePiece model '" + path + "' of a T5 checkpoint has no </s> piece");
    t->special_ids["</s>"] = {eos};
    // T5 has no leading token: one text becomes A </s>, and two become A </s> B </s>, all with
    // type id 0.
    t->single = {{false, "", 0, 0}, {true, "</s>", 0, 0}};
    t->pair = {{false, "", 0, 0}, {true, "</s>", 0, 0}, {false, "", 1, 0}, {true, "</s>", 0, 0}};
    t->has_template = true;
    return std::make_shared<const Tokenizer>(std::move(t));
  }
  t->find_specials();
  // Without both tokens no template is set, and the tokenizer is still returned.
  if (t->cls >= 0 && t->sep >= 0) {
    const std::string cls = t->vocab.tokens[static_cast<std::size_t>(t->cls)];
    const std::string sep = t->vocab.tokens[static_cast<std::size_t>(t->sep)];
    t->special_ids[cls] = {t->cls};
    t->special_ids[sep] = {t->sep};
    t->single = {{true, cls, 0, 0}, {false, "", 0, 0}, {true, sep, 0, 0}};
    // Gives [CLS] A [SEP] B [SEP], where the second text and its separator carry type id 1.
    t->pair = {{true, cls, 0, 0}, {false, "", 0, 0}, {true, sep, 0, 0}, {false, "", 1, 1}, {true, sep, 0, 1}};
    if (options.fairseq_ids) {  // RoBERTa's template: one segment, two separators between the texts
      t->pair = {{true, cls, 0, 0}, {false, "", 0, 0}, {true, sep, 0, 0}, {true, sep, 0, 0}, {false, "", 1, 0},
                 {true, sep, 0, 0}};
    }
    t->has_template = true;
  }
  return std::make_shared<const Tokenizer>(std::move(t));
}

namespace {

// A T5 checkpoint's spiece.model (ALBERT's is read another way): its tokenizer_config.json
// names a T5 tokenizer, or its config.json the model type.
bool is_t5_directory(const std::filesystem::path& d, const json& tokenizer_config) {
  // The prefix covers both T5Tokenizer and T5TokenizerFast, and a match avoids reading
  // config.json. When neither file says T5, the answer is false and the caller goes on to its
  // ALBERT settings.
  if (tokenizer_config.value("tokenizer_class", std::string()).starts_with("T5")) return true;
  if (!std::filesystem::is_regular_file(d / "config.json")) return false;
  try {
    const json config = json::parse(read_file((d / "config.json").string()));
    return config.is_object() && config.value("model_type", std::string()) == "t5";
  } catch (const json::exception&) {
    return false;  // the model's loader reports a bad config.json
  }
}

}  // namespace

// Tries the known files in a fixed order and uses the first one found. tokenizer.json comes first
// because it describes the whole pipeline; the other formats need settings from
// tokenizer_config.json or defaults chosen per file name.
std::shared_ptr<const Tokenizer> Tokenizer::from_directory(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path d(dir);
  if (fs::is_regular_file(d / "tokenizer.json")) return from_file((d / "tokenizer.json").string());
  // Starts as an empty object so that the lookups below fall back to their defaults when there is
  // no tokenizer_config.json.
  json config = json::object();
  if (fs::is_regular_file(d / "tokenizer_config.json")) {
    try {
      config = json::parse(read_file((d / "tokenizer_config.json").string()));
    } catch (const json::exception& e) {
      throw host::ValueError("tokenizer config '" + (d / "tokenizer_config.json").string() + "' is not valid JSON");
    }
  }
  if (fs::is_regular_file(d / "spm.model")) {
    SentencePieceOptions opt;
    opt.lowercase = config.value("do_lower_case", false);
    // Keyed by id, so a token listed in both sources is added once, and in ascending id order.
    // Where the two disagree about an id, added_tokens.json wins because it is read second.
    std::map<int, std::string> extra;
    if (auto a = config.find("added_tokens_decoder"); a != config.end() && a->is_object()) {
      // JSON keys are strings, so the id has to be parsed from text here.
      for (const auto& [k, v] : a->items()) extra[std::stoi(k)] = v.value("content", std::string());
    }
    if (fs::is_regular_file(d / "added_tokens.json")) {
      try {
        const json added = json::parse(read_file((d / "added_tokens.json").string()));
        // This file maps the other way round, from text to id: {"[MASK]": 128000} sets
        // extra[128000] to "[MASK]".
        for (const auto& [k, v] : added.items()) extra[v.get<int>()] = k;
      } catch (const json::exception&) {
        throw host::ValueError("added_tokens.json of '" + dir + "' is malformed");
      }
    }
    for (const auto& [id, tok] : extra) {
      if (!tok.empty()) opt.extra_tokens.emplace_back(tok, id);
    }
    return from_sentencepiece((d / "spm.model").string(), opt);
  }
  // Despite "bpe" in the file name, the model inside must be Unigram, since from_sentencepiece
  // refuses other types.
  if (fs::is_regular_file(d / "sentencepiece.bpe.model")) {
    SentencePieceOptions opt;
    opt.fairseq_ids = true;
    return from_sentencepiece((d / "sentencepiece.bpe.model").string(), opt);
  }
  // T5 and ALBERT share the name spiece.model, so the T5 check must come before the general branch
  // below.
  if (fs::is_regular_file(d / "spiece.model") && is_t5_directory(d, config)) {
    SentencePieceOptions opt;
    opt.t5 = true;
    if (auto e = config.find("extra_ids"); e != config.end()) {
      // The range is checked as long long before the value is narrowed to int, so a huge number
      // cannot wrap into the accepted range.
      if (!e->is_number_integer() || e->get<long long>() < 0 || e->get<long long>() > 10000) {
        throw host::ValueError("tokenizer config of '" + dir + "' has extra_ids " + e->dump() +
                               ", not a count from 0 to 10000");
      }
      opt.extra_ids = e->get<int>();
    }
    return from_sentencepiece((d / "spiece.model").string(), opt);
  }
  if (fs::is_regular_file(d / "spiece.model")) {
    SentencePieceOptions opt;
    // Lowercasing and accent stripping are on unless the config says otherwise, unlike spm.model
    // above, where lowercasing is off by default.
    opt.lowercase = config.value("do_lower_case", true);
    opt.strip_accents = !config.value("keep_accents", false);
    opt.tex_quotes = true;
    return from_sentencepiece((d / "spiece.model").string(), opt);
  }
  if (fs::is_regular_file(d / "vocab.txt")) {
    // A BERT directory without tokenizer.json: the pipeline BertTokenizerFast would build.
    json j;
    // Assembles a tokenizer.json in memory and passes it to from_json, so both routes share the
    // same parsing and checks.
    j["model"] = {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
                  {"max_input_chars_per_word", 100}};
    json vocab = json::object();
    std::istringstream in(read_file((d / "vocab.txt").string()));
    int id = 0;
    for (std::string line; std::getline(in, line);) {
      // A file with Windows line ends would otherwise give "[CLS]\r", and the special tokens would
      // not be found.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The id is the line number counted from 0. Blank lines count too, which keeps the ids after
      // them right; a repeated line ends up with its last id.
      vocab[line] = id++;
    }
    j["model"]["vocab"] = vocab;
    const bool lower = config.value("do_lower_case", true);
    j["normalizer"] = {{"type", "BertNormalizer"}, {"lowercase", lower}, {"clean_text", true},
                       {"handle_chinese_chars", true}, {"strip_accents", nullptr}};
    j["pre_tokenizer"] = {{"type", "BertPreTokenizer"}};
    j["added_tokens"] = json::array();
    for (const char* s : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}) {
      // The contains check also protects the vocabulary, because operator[] on a missing key would
      // insert a null entry.
      if (vocab.contains(s)) j["added_tokens"].push_back({{"content", s}, {"id", vocab[s]}, {"special", true}});
    }
    // If either token is absent, post_processor stays unset and from_json builds no template.
    if (vocab.contains("[CLS]") && vocab.contains("[SEP]")) {
      // The inner braces become two-element arrays of text and id, the shape pair_of in
      // set_template reads.
      j["post_processor"] = {{"type", "BertProcessing"},
                             {"sep", {"[SEP]", vocab["[SEP]"]}},
                             {"cls", {"[CLS]", vocab["[CLS]"]}}};
    }
    return from_json(j.dump(), (d / "vocab.txt").string());
  }
  throw host::ValueError("model directory '" + dir + "' has no tokenizer.json, spm.model, sentencepiece.bpe.model, spiece.model or vocab.txt");
}

}  // namespace models::transformer
