#include "base/version.h"

#include "generated/product_version.h"

std::string getVersion() {
    return LUMORA_PRODUCT_VERSION;
}
