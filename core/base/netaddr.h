#pragma once
// The machine address shown in the start banner, and the check of a request's Host name.

#include <string>
#include <string_view>
#include <vector>

namespace base {

// One network interface as the operating system lists it (getifaddrs order, one entry per
// interface name at its first appearance), with its IPv4 addresses in dotted form.
struct NetInterface {
    std::string name;
    std::vector<std::string> ipv4;
};

// Interfaces in the order getifaddrs lists them (Linux: the kernel's order, loopback first).
std::vector<NetInterface> list_interfaces();

// Linux rule: first IPv4 of the second interface, else of the third, else "<machine-ip>".
std::string pick_machine_address(const std::vector<NetInterface>& interfaces);

// The machine address for this platform (Linux rule above; macOS en0, else en1; elsewhere or on
// failure "<machine-ip>").
std::string machine_address();

// Whether a request's Host header value (a name or address, with an optional ":port") names
// this machine in a way no other site can take over by pointing its own name at it: an IPv4
// address in dotted form, an IPv6 address in brackets, "localhost" (any letter case, an ending
// dot allowed), or one of `allowed_names` (lower case, compared in any letter case). An empty
// or malformed value is not.
bool host_is_own(std::string_view host_header, const std::vector<std::string>& allowed_names);

}  // namespace base
