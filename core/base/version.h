#pragma once
#include <string>

namespace base {

// The product's version text, as printed at start-up and shown by the console.
std::string getVersion();

}  // namespace base
