// File locations the host and its modules rely on.
#pragma once

#include <string>

namespace host {

// Absolute path, symbolic links resolved, of the shared object (or executable) that holds
// `address` — pass the address of any function of the module that asks.
std::string module_path_of(const void* address);

// The directory of shipped data files (sentence-splitter parameters, tagger model):
// set_data_dir()'s value when set, else <dir of the host library>/../share/llm-metrics.
std::string data_dir();
void set_data_dir(std::string dir);

// The root under which plug-in modules lie (<lib>/llm-metrics), next to the host library.
std::string module_root();

}  // namespace host
