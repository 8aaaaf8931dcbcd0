// Connection details of the test servers, from the environment the test services set.
#pragma once

#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "datastore/db.h"

namespace test_env {

inline std::optional<std::string> var(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// Login of the PostgreSQL (prefix "PG") or MariaDB (prefix "MY") test server; nullopt
// when the variables are not set.
inline std::optional<datastore::db::ServerLogin> login(const std::string& prefix,
                                                       bool super = false) {
    auto host = var(("LUMORA_TEST_" + prefix + "_HOST").c_str());
    auto port = var(("LUMORA_TEST_" + prefix + "_PORT").c_str());
    auto user = var(("LUMORA_TEST_" + prefix + (super ? "_SUPERUSER" : "_USER")).c_str());
    auto pass = var(("LUMORA_TEST_" + prefix + (super ? "_SUPERPASSWORD" : "_PASSWORD")).c_str());
    auto dbn = var(("LUMORA_TEST_" + prefix + "_DB").c_str());
    if (!host || !port || !user || !pass || !dbn) return std::nullopt;
    return datastore::db::ServerLogin{*host, std::stoi(*port), *user, *pass, *dbn, 10};
}

inline std::string unique_name(const std::string& prefix = "lumora_t_") {
    std::random_device rd;
    return prefix + std::to_string(rd() % 1000000000u);
}

}  // namespace test_env
