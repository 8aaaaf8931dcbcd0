#pragma once
// Where the settings files are. The working directory of the process is <root>/bin, so the
// files are found at ./../conf/. The logging set-up reads application.conf from here, the
// settings read all four (base/settings.h).

#include <string>

namespace base::globalvar {

inline constexpr const char mqtt_config[] = "./../conf/mqtt.conf";
inline constexpr const char application_config[] = "./../conf/application.conf";
inline constexpr const char broker_db_config[] = "./../conf/datastore.conf";
inline constexpr const char broker_kc_config[] = "./../conf/keycloak.conf";

// The set of files read_conf reads; tests point it at a folder of their own.
struct ConfPaths {
    std::string mqtt = mqtt_config;
    std::string application = application_config;
    std::string datastore = broker_db_config;
    std::string keycloak = broker_kc_config;
    // The four files named mqtt.conf, application.conf, datastore.conf, keycloak.conf in dir.
    static ConfPaths in_folder(const std::string& dir) {
        std::string base = dir;
        if (!base.empty() && base.back() != '/') base.push_back('/');
        return ConfPaths{base + "mqtt.conf", base + "application.conf", base + "datastore.conf",
                         base + "keycloak.conf"};
    }
};

}  // namespace base::globalvar
