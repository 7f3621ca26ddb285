#pragma once

namespace host {
inline constexpr const char* kVersion = "0.1.0";
// Version of the plug-in boundary: a module built for another version is refused at load.
inline constexpr int kModuleApiVersion = 1;
}  // namespace host
