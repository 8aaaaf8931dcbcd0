// The one place where the console's handler groups come together.
#include "console/access_handlers.h"
#include "console/data_handlers.h"
#include "console/services.h"

namespace console {

HandlerSet build_handler_set(const Services& services) {
    HandlerSet set;
    add_session_handlers(set, services);
    add_token_handlers(set, services);
    add_data_handlers(set,
                      process_data_services(services.queries, services.broker, services.ui_dir));
    add_access_handlers(set, process_access_services(services));
    add_rest_handlers(set, process_access_services(services));
    return set;
}

}  // namespace console
