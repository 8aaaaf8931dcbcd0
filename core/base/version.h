#pragma once
#include <string>

// The product's version text, as printed at start-up and shown by the console.
std::string getVersion();
