#include "base/version.h"

std::string getVersion() { return "Quarnvale Lumora 5.0 - build 0821-024"; }
