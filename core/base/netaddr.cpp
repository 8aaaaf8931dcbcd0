/*
 * Lists the machine's network interfaces with their IPv4 addresses, chooses one address to show,
 * and decides whether a request's Host header names this machine. On Linux, machine_address hands
 * the interface list to pick_machine_address, which looks only at list positions; on macOS it
 * looks up en0 and then en1 by name. host_is_own trims the value, splits off an optional port and
 * accepts bracketed IPv6, dotted IPv4, localhost or an allowed name.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/text.h"

namespace base {

namespace {
// Returned whenever no address can be chosen.
constexpr const char kNoAddress[] = "<machine-ip>";
}

std::vector<NetInterface> list_interfaces() {
    std::vector<NetInterface> result;
    ifaddrs* list = nullptr;
    // On failure the list stays empty, which makes the caller return the placeholder.
    if (getifaddrs(&list) != 0) return result;
    // getifaddrs lists every address of every interface; on Linux the AF_PACKET entries come
    // first, one per interface in the kernel's index order, so the first appearance of each
    // name gives the interface order (lo, eth0, ...). The IPv4 addresses are collected per name.
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_name) continue;
        auto found = std::find_if(result.begin(), result.end(),
                                  [&](const NetInterface& i) { return i.name == it->ifa_name; });
        if (found == result.end()) {
            // Every interface name gets an entry even without an IPv4 address, so list positions
            // keep the interface order that pick_machine_address relies on.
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

namespace {

// True when `port` is empty or ":" followed by digits only.
bool port_part(std::string_view port) {
    // A lone ":" also passes, because all_of over an empty range is true.
    if (port.empty()) return true;
    if (port.front() != ':') return false;
    return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool host_is_own(std::string_view host_header, const std::vector<std::string>& allowed_names) {
    std::string_view host = host_header;
    while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
    // Only the text between the brackets is parsed, as IPv6; "[::1]:8080" passes, while "[::1]x"
    // fails its port part.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos || !port_part(host.substr(close + 1))) return false;
        const std::string v6(host.substr(1, close - 1));
        in6_addr a6{};
        return inet_pton(AF_INET6, v6.c_str(), &a6) == 1;
    }
    // The first colon splits off the port, so "h:80:90" fails: ":80:90" contains a colon after the
    // first character.
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
        if (!port_part(host.substr(colon))) return false;
        host = host.substr(0, colon);
    }
    if (host.empty()) return false;
    std::string name = lower(host);
    in_addr a4{};
    // The dotted IPv4 form is tested before a trailing dot is dropped, so "127.0.0.1." is checked
    // only as a name.
    if (inet_pton(AF_INET, name.c_str(), &a4) == 1) return true;
    // "LOCALHOST." becomes "localhost"; "." becomes empty and is rejected below.
    if (name.back() == '.') name.pop_back();
    if (name == "localhost") return true;
    return !name.empty() &&
           std::find(allowed_names.begin(), allowed_names.end(), name) != allowed_names.end();
}

}  // namespace base
