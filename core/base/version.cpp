/*
 * Returns the version text that the generated header fixes at build time.
 */
#include "base/version.h"

#include "generated/product_version.h"

namespace base {

std::string getVersion() {
    return LUMORA_PRODUCT_VERSION;
}

}  // namespace base
