// bench_host - runs libmqttbroker.so for the engine benchmark.
//
//   bench_host lib=PATH [port=0] [persistence=0|1] [packed=N]
//
// Loads the library with dlopen and starts it with the same server settings
// as engine_host with its defaults (TCP only). Every callback only counts its
// calls: it stands for a management server that hands the work to its own
// threads, so the benchmark measures the engine and not the formatting of a
// test host. Prints {"event":"started","status":S,"tcp_port":P,"ws_port":0}
// and runs until stdin closes; then prints the callback count and stops the
// engine.
#include <dlfcn.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "engine/include/mqttbroker.h"

namespace {

std::atomic<unsigned long long> calls{0};

template <typename F>
struct Counting;
template <typename... A>
struct Counting<void (*)(A...)> {
    static void fn(A...) { calls.fetch_add(1, std::memory_order_relaxed); }
};
template <typename F>
F counting() {
    return &Counting<F>::fn;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto eq = a.find('=');
        if (eq != std::string::npos) o[a.substr(0, eq)] = a.substr(eq + 1);
    }
    // Many idle connections: raise the limit as far as allowed.
    rlimit rl;
    rl.rlim_cur = rl.rlim_max = 200000;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0 && getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    void* h = dlopen(o["lib"].c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::fprintf(stderr, "cannot load %s: %s\n", o["lib"].c_str(), dlerror());
        return 1;
    }
    auto start = reinterpret_cast<decltype(&start_broker)>(dlsym(h, "start_broker"));
    auto stop = reinterpret_cast<decltype(&stop_broker)>(dlsym(h, "stop_broker"));
    if (!start || !stop) {
        std::fprintf(stderr, "start_broker / stop_broker missing\n");
        return 1;
    }
    // An optional setting: entry point `symbol` called with the option's value
    // when the option is given.
    auto set_option = [&](const char* option, const char* symbol) {
        if (!o.count(option)) return;
        auto set = reinterpret_cast<void (*)(int)>(dlsym(h, symbol));
        if (set) set(std::atoi(o[option].c_str()));
    };
    // persistence=0: the engine keeps offline sessions' messages itself (the
    // product with relational persistence off).
    set_option("persistence", "set_persistence_enabled");
    // packed=N: set_packed_connections(N) (0: every connection on the least
    // loaded thread); the engine's own placement without it.
    set_option("packed", "set_packed_connections");
    // engine_host's defaults: every MQTT 5 feature on, receive maximum 65535,
    // no session expiry cap, topic alias maximum 10, no $SYS topics.
    mqttbroker_listener r =
        start(std::atoi(o["port"].c_str()), -1, 0, "", 0, "lumora-", 1,
              counting<mqttbroker_onconnect_will_cb>(), counting<mqttbroker_onconnect_cb>(),
              counting<mqttbroker_custom_onconnect_will_cb>(),
              counting<mqttbroker_custom_onconnect_cb>(), counting<mqttbroker_ondisconnect_cb>(),
              counting<mqttbroker_on_recv_publish_cb>(), counting<mqttbroker_on_send_publish_cb>(),
              counting<mqttbroker_on_ack_cb>(), counting<mqttbroker_onsubscribe_cb>(),
              counting<mqttbroker_onunsub_cb>(), counting<mqttbroker_get_broker_id_cb>(),
              counting<mqttbroker_demo_error_cb>(), /*systopic*/ 0,
              /*systimer*/ 10, counting<mqttbroker_logging_module_cb>(), /*log_level*/ 50,
              /*session_expiry*/ 0,
              /*receive_max*/ 65535, /*max_qos*/ 2, /*max_packet*/ 268435460, /*alias_max*/ 10,
              /*keep_alive*/ 0,
              /*retain*/ 1, /*wildcard*/ 1, /*subid*/ 1, /*shared*/ 1, "", "", "", /*acl*/ 0, 0, 0,
              0, 0, 0,
              /*hashed*/ 0);
    std::printf("{\"event\":\"started\",\"status\":%d,\"tcp_port\":%d,\"ws_port\":%d}\n", r.status,
                r.tcp_port, r.ws_port);
    std::fflush(stdout);
    if (r.status < 0) return 1;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    std::printf("{\"event\":\"stopped\",\"callbacks\":%llu}\n", calls.load());
    std::fflush(stdout);
    stop();
    return 0;
}
