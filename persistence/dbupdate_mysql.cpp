// dbupdate_mysql: the MySQL writer, one pool connection per operation with the configured
// database selected (the Store does both).
#include "dbupdate.h"

namespace persistence {
namespace {

class MysqlBackend final : public Backend {
public:
    const char* module_name() const override { return "dbupdate_mysql"; }
};

}  // namespace

std::unique_ptr<Backend> dbupdate_mysql() {
    return std::make_unique<MysqlBackend>();
}

}  // namespace persistence
