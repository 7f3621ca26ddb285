// The one check of where a command writes, made before it reads or scores anything: no file
// it writes may be a file it reads, another file it writes, or its records file. Paths are
// compared as files, not as text: symbolic links are followed and hard links are seen through
// (the same device and inode), so "out.json", "./out.json" and a link to it are one file.
//
//   check_output_paths({{"--input", "input", in}},
//                      {{"--output", "output", out}, {"--report", "report", html}});
//     // UsageError "--output 'in.csv' is the input of the run ('data/in.csv'); give each
//     //             file its own path"
//
// Character devices (/dev/null, a terminal) may be named more than once: writing to them
// replaces nothing.
#pragma once

#include <string>
#include <vector>

namespace app {

struct PathUse {
  std::string name;  // how the message names it: "--output", "records file"
  std::string role;  // what it is to the run: "output", "input", "records file"
  std::string path;  // as given; empty: not given
};

// Standard output as a written file, when it is a regular file (`> result.json`): a command
// that prints its result must not print it into a file it reads.
PathUse standard_output();

// UsageError naming both paths when a written path is a read one or an earlier written one.
void check_output_paths(const std::vector<PathUse>& reads, const std::vector<PathUse>& writes);

}  // namespace app
