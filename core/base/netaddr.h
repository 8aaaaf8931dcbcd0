#pragma once
// The machine address shown in the start banner.

#include <string>
#include <vector>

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
