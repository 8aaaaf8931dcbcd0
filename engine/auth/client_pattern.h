#pragma once
// Client-id patterns of MQTT credentials.
//
// A pattern matches a whole client id: "." stands for any one character, "*" for any run
// of characters (also none), every other character stands for itself. Characters are UTF-8
// code points; a byte that is not part of valid UTF-8 counts as one character. The matcher
// is iterative and takes at most O(pattern x id) steps, so hostile ids cannot blow it up.
#include <string_view>

namespace lumora::engine::auth {

bool match_client_pattern(std::string_view pattern, std::string_view client_id);

}  // namespace lumora::engine::auth
