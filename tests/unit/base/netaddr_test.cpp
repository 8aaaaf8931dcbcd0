// Which interface gives the banner's machine address.
#include <gtest/gtest.h>

#include "base/netaddr.h"

namespace {

// The cases fix the choice: the first address of the second listed interface, else the first
// address of the third, else the placeholder. The fourth interface in case three is never
// consulted, and lists shorter than two give the placeholder.
TEST(MachineAddress, SecondInterfaceElseThirdElsePlaceholder) {
    using L = std::vector<base::NetInterface>;
    struct Case {
        L interfaces;
        std::string expected;
    } cases[] = {
        {L{{"lo", {"127.0.0.1"}}, {"eth0", {"10.0.0.5", "10.0.0.6"}}, {"eth1", {"192.168.1.2"}}},
         "10.0.0.5"},
        {L{{"lo", {"127.0.0.1"}}, {"eth0", {}}, {"eth1", {"192.168.1.2"}}}, "192.168.1.2"},
        {L{{"lo", {"127.0.0.1"}}, {"eth0", {}}, {"eth1", {}}, {"eth2", {"172.16.0.1"}}},
         "<machine-ip>"},
        {L{{"lo", {"127.0.0.1"}}}, "<machine-ip>"},
        {L{}, "<machine-ip>"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::pick_machine_address(c.interfaces), c.expected);
}

TEST(MachineAddress, ListsEachInterfaceOnceLoopbackFirstOnLinux) {
    const auto interfaces = base::list_interfaces();
    ASSERT_FALSE(interfaces.empty());
    for (std::size_t i = 0; i < interfaces.size(); ++i)
        for (std::size_t j = i + 1; j < interfaces.size(); ++j)
            EXPECT_NE(interfaces[i].name, interfaces[j].name);
#ifdef __linux__
    // On Linux loopback is listed first, so the address picked from this list comes from the
    // interfaces after it.
    EXPECT_EQ(interfaces.front().name, "lo");
    EXPECT_EQ(base::machine_address(), base::pick_machine_address(interfaces));
#endif
}

// IP literals and localhost count with or without a port, and IPv6 only in brackets. Names ignore
// case and one trailing dot. An allowed name must match the whole host, and the same name with no
// allowed list is not own.
TEST(HostIsOwn, AddressesLocalhostAndListedNamesOnly) {
    const std::vector<std::string> allowed{"broker.plant.example"};
    const struct {
        const char* host;
        bool own;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:8080", true},
        {"192.168.4.20:80", true},
        {"[::1]:8080", true},
        {"[fe80::1]", true},
        {"localhost:8080", true},
        {"LocalHost.", true},
        {"Broker.Plant.Example:8080", true},
        {"broker.plant.example.evil.test", false},
        {"evil.test:8080", false},
        {"localhost.evil.test", false},
        {"127.0.0.1.evil.test", false},
        {"0x7f.1", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"127.0.0.1:80x", false},
        {":8080", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(base::host_is_own(c.host, allowed), c.own) << c.host;
    EXPECT_FALSE(base::host_is_own("broker.plant.example", {}));
}

}  // namespace
