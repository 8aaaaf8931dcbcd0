#include "base/netaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace {
constexpr const char kNoAddress[] = "<machine-ip>";
}

std::vector<NetInterface> list_interfaces() {
    std::vector<NetInterface> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return result;
    // getifaddrs lists every address of every interface; on Linux the AF_PACKET entries come
    // first, one per interface in the kernel's index order, so the first appearance of each
    // name gives the interface order (lo, eth0, ...). The IPv4 addresses are collected per name.
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_name) continue;
        auto found = std::find_if(result.begin(), result.end(),
                                  [&](const NetInterface& i) { return i.name == it->ifa_name; });
        if (found == result.end()) {
            result.push_back({it->ifa_name, {}});
            found = result.end() - 1;
        }
        if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET) {
            char buf[INET_ADDRSTRLEN] = {};
            auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
            if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) found->ipv4.emplace_back(buf);
        }
    }
    freeifaddrs(list);
    return result;
}

std::string pick_machine_address(const std::vector<NetInterface>& interfaces) {
    for (std::size_t index : {std::size_t{1}, std::size_t{2}}) {
        if (index < interfaces.size() && !interfaces[index].ipv4.empty())
            return interfaces[index].ipv4.front();
    }
    return kNoAddress;
}

std::string machine_address() {
#if defined(__linux__)
    return pick_machine_address(list_interfaces());
#elif defined(__APPLE__)
    auto interfaces = list_interfaces();
    for (const char* name : {"en0", "en1"}) {
        for (const auto& i : interfaces)
            if (i.name == name && !i.ipv4.empty()) return i.ipv4.front();
    }
    return kNoAddress;
#else
    return kNoAddress;
#endif
}
