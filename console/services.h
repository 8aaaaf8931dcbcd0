#pragma once
// What the console's handler groups are built from, and the one place where the groups are
// added to the console's HandlerSet (build_handler_set, console/handler_groups.cpp). A new
// group of handlers is one function `add_<group>_handlers(HandlerSet&, const Services&)` and
// one line there.
//
// Every pointer may be null when the process has no such object (a back end without console
// queries, a start before the broker object exists); a handler that needs a missing object
// answers its failure result instead of crashing.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/handler.h"

namespace commands {
class ConsoleCommands;
}
namespace console_queries {
class Queries;
}
namespace base::globalvar {
struct Settings;
}
namespace live::sessions {
class SessionStore;
}

namespace console {

class Auth;

struct Services {
    const base::globalvar::Settings* settings = nullptr;
    console_queries::Queries* queries = nullptr;
    commands::ConsoleCommands* broker = nullptr;
    live::sessions::SessionStore* sessions = nullptr;
    // The login modes, the user check and the Keycloak client (console/auth.h).
    Auth* auth = nullptr;
    // The folder of the page templates and static files ("../ui" in the installation).
    std::string ui_dir = "../ui";
    // Where a built-in login goes instead of "/" (custom_ui_server's URL_REDIRECT).
    std::optional<std::string> url_redirect;
};

// Every console login row as (user name, stored password); none without console queries.
std::vector<std::pair<std::string, std::string>> login_rows(console_queries::Queries* queries);

// The console's handlers of every group.
HandlerSet build_handler_set(const Services& services);

// The groups (each in a file of its own).
void add_session_handlers(HandlerSet& set, const Services& services);  // login, pages, user
void add_token_handlers(HandlerSet& set, const Services& services);    // API tokens, REST login

}  // namespace console
