/*
 * Runs IPAddress and IPNetwork over tables of text, checking which input parses, how it is written
 * back and which addresses a network holds. What ties the tables together is the mapped form: an
 * IPv4 address and its ::ffff: spelling count as the same address, so both print as dotted IPv4
 * and give the same containment answers.
 */
#include "inspect/ip_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quobel::inspect {
namespace {

TEST(IPAddressParse, NormalisedForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.1", "10.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"FE80::1", "fe80::1"},
      {"fe80:0:0:0:0:0:0:1", "fe80::1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::FFFF:a00:1", "10.0.0.1"},
      {"::1", "::1"},
      {"::", "::"},
      {"::10.0.0.1", "::10.0.0.1"},  // IPv4-compatible, not IPv4-mapped
  };
  for (const auto& [in, want] : cases) {
    const auto ip = IPAddress::Parse(in);
    ASSERT_TRUE(ip.has_value()) << in;
    EXPECT_EQ(ip->ToString(), want) << in;
  }
}

// Input must be the bare address: surrounding spaces, ports, prefix lengths, brackets and zone
// suffixes are refused, not trimmed. So is an octet with a leading zero, such as 010.
TEST(IPAddressParse, Rejects) {
  for (const std::string bad : {"",           " 10.0.0.1",         "10.0.0.1 ",    "10.0.0",
                                "10.0.0.1.2", "10.0.0.256",        "010.0.0.1",    "1..2.3",
                                "10.0.0.1/8", "10.0.0.1:80",       "fe80::1%eth0", "fe80::1%1",
                                ":::1",       "1:2:3:4:5:6:7:8:9", "g::1",         "[::1]",
                                "localhost",  "0x7f.0.0.1",        "1e2.0.0.1",    "+1.2.3.4"}) {
    EXPECT_FALSE(IPAddress::Parse(bad).has_value()) << bad;
  }
}

TEST(IPNetworkParse, ContainmentOverTheMappedForm) {
  struct Case {
    std::string network;
    std::string ip;
    bool contained;
  };
  const std::vector<Case> cases = {
      {"192.168.1.7/24", "192.168.1.0", true},
      {"192.168.1.7/24", "192.168.1.255", true},
      {"192.168.1.7/24", "192.168.2.0", false},
      {"10.0.0.0/8", "::ffff:10.9.8.7", true},
      {"10.0.0.0/8", "::10.9.8.7", false},
      {"10.0.0.1/32", "10.0.0.1", true},
      {"10.0.0.1/32", "10.0.0.2", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"10.0.0.0/9", "10.127.255.255", true},
      {"10.0.0.0/9", "10.128.0.0", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:DB8::/32", "2001:db9::1", false},
      {"::ffff:10.0.0.0/104", "10.255.0.1", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"::1/128", "::1", true},
      // IPv4 addresses are held as ::ffff:a.b.c.d, but an IPv6 network reaches
      // them only from within that range.
      {"::/0", "8.8.8.8", false},
      {"::/0", "::ffff:8.8.8.8", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "::10.0.0.1", true},
      {"::/80", "8.8.8.8", false},
      {"::/80", "::ffff:0:1", false},
      {"::/95", "8.8.8.8", false},
      {"::fffe:0:0/95", "8.8.8.8", false},
      {"::ffff:0:0/96", "8.8.8.8", true},
      {"::ffff:8.8.0.0/112", "8.8.4.4", true},
  };
  for (const Case& c : cases) {
    const auto net = IPNetwork::Parse(c.network);
    const auto ip = IPAddress::Parse(c.ip);
    // Both results are dereferenced below, so a failed parse ends the test here.
    ASSERT_TRUE(net.has_value()) << c.network;
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(net->Contains(*ip), c.contained) << c.network << " " << c.ip;
  }
}

TEST(IPNetworkParse, HostBitsCleared) {
  const auto net = IPNetwork::Parse("192.168.1.7/24");
  ASSERT_TRUE(net.has_value());
  EXPECT_EQ(net->base().ToString(), "192.168.1.0");
  // A /24 on IPv4 becomes 120, as the 96 fixed bits of the mapped form come first.
  EXPECT_EQ(net->prefixLength(), 96 + 24);
}

// The length is required, is made of digits only, and stops at 32 for IPv4 and 128 for IPv6;
// 99999999999 must fail rather than wrap.
TEST(IPNetworkParse, Rejects) {
  for (const std::string bad :
       {"10.0.0.0", "10.0.0.0/", "/8", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/+8",
        "10.0.0.0/ 8", "10.0.0.0/8 ", "10.0.0.0/8/8", "10.0.0/8", "fe80::%1/64", "10.0.0.0/0x8",
        "10.0.0.0/99999999999"}) {
    EXPECT_FALSE(IPNetwork::Parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quobel::inspect
