#include "console/login_body.h"

#include <stdexcept>

#include "base/json_read.h"

namespace console {

// The size is checked before parsing, so an oversized body costs no pass. A refusal by the handler
// or a parse error both come back as false and become one runtime_error.
LoginFields read_login_fields(const std::string& body) {
    if (body.size() > kLoginBodyLimit)
        throw std::runtime_error("The request body is larger than " +
                                 std::to_string(kLoginBodyLimit) + " bytes");
    LoginFields fields;
    if (!base::sax_parse_bounded<nlohmann::json>(body, fields))
        throw std::runtime_error("The request body is not a JSON object");
    return fields;
}

}  // namespace console
