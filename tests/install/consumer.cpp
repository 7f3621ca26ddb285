// Links the installed libraries, scores one pair with the builtin model and with builtin-v2
// (which reads the installed lexicon and weights) and checks that the installed data
// directory is found next to the installed host library.
#include <filesystem>
#include <iostream>

#include "host/paths.hpp"
#include "host/value.hpp"
#include "models/scoring.hpp"

int main(int argc, char** argv) {
  const double s = models::FaithfulnessModel::score("('The sky is blue.', 'The sky is blue.')");
  const std::string data = host::data_dir();
  std::cout << "score " << s << ", data dir " << data << ", modules " << CONSUMER_MODULE_DIR << '\n';
  if (!(s > 0.5)) return 1;
  models::configure({.nli_model = "builtin-v2"});
  const double v2 = models::FaithfulnessModel::score("('The sky is blue.', 'The sky is blue.')");
  std::cout << "builtin-v2 score " << v2 << '\n';
  if (!(v2 > 0.5)) return 1;
  if (argc > 1 && data.rfind(argv[1], 0) != 0) {
    std::cerr << "data dir is not under the install prefix\n";
    return 1;
  }
  if (!std::filesystem::exists(data)) {
    std::cerr << "data dir missing\n";
    return 1;
  }
  return 0;
}
