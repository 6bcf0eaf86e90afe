// test-labels: unit
// The outbound address guard: URL parsing, the address ranges and the
// refusal texts. Names are resolved by a table here (no network); the real
// resolver is exercised in the namespace tests (web_netns_test.cpp).
#include "commands/web/address_guard.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace vorn::commands::web;

namespace {

// Names to addresses in the order given; an unknown name fails as a
// resolver does. Records what it was asked.
struct TableResolver {
  // The map sorts the names, but each vector keeps its addresses in the order written. That order
  // matters, because the guard's refusal names the first blocked address.
  std::map<std::string, std::vector<std::string>> names;
  // Not owned: the test keeps the vector and must let it outlive the resolver. A pointer lets the
  // const call operator append to it, and copies of the resolver share one log. Null means nothing
  // is recorded.
  std::vector<std::pair<std::string, std::uint16_t>>* asked = nullptr;

  vorn::Result<std::vector<IpAddress>> operator()(const std::string& host, std::uint16_t port) const {
    // Recorded before the lookup, so names that fail to resolve appear in the log as well.
    if (asked != nullptr) asked->emplace_back(host, port);
    auto it = names.find(host);
    if (it == names.end()) return vorn::err("Name or service not known");
    std::vector<IpAddress> out;
    // The parse result is used unchecked, so every address in a table must be a valid literal. A
    // name with an empty list yields a success with no addresses, which is different from the
    // error for an unknown name.
    for (const auto& text : it->second) out.push_back(*parse_ip_literal(text));
    return out;
  }
};

// Folds the result into one string, so a table row can hold either "pass" or the exact refusal.
// The default resolver knows no names: a host that is wrongly sent to it shows up as a "failed to
// resolve" text instead of passing.
std::string check(const std::string& url, const TableResolver& resolver = {}) {
  auto r = ssrf_guard_url(url, resolver);
  return r ? "pass" : r.error();
}

// A text that does not parse returns false, the same as an allowed address. The EXPECT_TRUE keeps
// a mistyped row that wants false from passing unnoticed.
bool blocked(const std::string& text) {
  auto ip = parse_ip_literal(text);
  EXPECT_TRUE(ip) << text;
  return ip && is_blocked_ip(*ip);
}

TEST(AddressGuard, EdgeUrlsAndTheirTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1/", "blocked by SSRF guard: 127.0.0.1 -> 127.0.0.1"},
      {"http://[::1]:8080/x", "blocked by SSRF guard: [::1] -> ::1"},
      {"http://[::1]/", "blocked by SSRF guard: [::1] -> ::1"},
      {"http://[::ffff:10.0.0.1]/", "blocked by SSRF guard: [::ffff:10.0.0.1] -> ::ffff:10.0.0.1"},
      {"http://[::10.0.0.1]/", "blocked by SSRF guard: [::10.0.0.1] -> ::a00:1"},
      {"http://[::ffff:8.8.8.8]/", "pass"},
      {"http://user@10.1.2.3:8080/", "blocked by SSRF guard: 10.1.2.3 -> 10.1.2.3"},
      {"http://8.8.8.8@127.0.0.1/", "blocked by SSRF guard: 127.0.0.1 -> 127.0.0.1"},
      {"http://a@b@192.168.1.1/", "blocked by SSRF guard: 192.168.1.1 -> 192.168.1.1"},
      {"HTTP://8.8.8.8/", "blocked by SSRF guard: unsupported scheme in 'HTTP://8.8.8.8/'"},
      {"ftp://8.8.8.8/", "blocked by SSRF guard: unsupported scheme in 'ftp://8.8.8.8/'"},
      {"file:///etc/passwd", "blocked by SSRF guard: unsupported scheme in 'file:///etc/passwd'"},
      {"http://", "URL has no host: http://"},
      {"https://", "URL has no host: https://"},
      {"http://:80/", "URL has no host: http://:80/"},
      {"http://user@/x", "URL has no host: http://user@/x"},
      {"http://[::1", "malformed IPv6 host literal in URL: http://[::1"},
      {"http://[2001:db8::1]/", "pass"},
      {"http://[fe80::1]/", "blocked by SSRF guard: [fe80::1] -> fe80::1"},
      {"http://[fd00::1]/", "blocked by SSRF guard: [fd00::1] -> fd00::1"},
      {"http://[ff02::1]/", "blocked by SSRF guard: [ff02::1] -> ff02::1"},
      {"http://[FE80:0:0:0:0:0:0:1]/", "blocked by SSRF guard: [FE80:0:0:0:0:0:0:1] -> fe80::1"},
      {"http://[0:0:0:0:0:0:0:1]/", "blocked by SSRF guard: [0:0:0:0:0:0:0:1] -> ::1"},
      {"https://8.8.8.8:443/path?q=1#f", "pass"},
      {"http://8.8.8.8?x=@127.0.0.1", "pass"},  // "@" after "?" is no user information
      {"http://127.0.0.1#@8.8.8.8", "blocked by SSRF guard: 127.0.0.1 -> 127.0.0.1"},
      // IPv4 carried inside IPv6 is judged as IPv4.
      {"http://[::ffff:127.0.0.1]/", "blocked by SSRF guard: [::ffff:127.0.0.1] -> ::ffff:127.0.0.1"},
      {"http://[64:ff9b::7f00:1]/", "blocked by SSRF guard: [64:ff9b::7f00:1] -> 64:ff9b::7f00:1"},
      {"http://[64:ff9b::10.0.0.1]/", "blocked by SSRF guard: [64:ff9b::10.0.0.1] -> 64:ff9b::a00:1"},
      {"http://[64:ff9b::8.8.8.8]/", "pass"},
      {"http://[2002:7f00:1::]/", "blocked by SSRF guard: [2002:7f00:1::] -> 2002:7f00:1::"},
      {"http://[2002:c0a8:101::1]/", "blocked by SSRF guard: [2002:c0a8:101::1] -> 2002:c0a8:101::1"},
      {"http://[2002:808:808::1]/", "pass"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(check(url), want) << url;
}

TEST(AddressGuard, Ipv4RangeBoundaries) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.0.0.0", true},          {"0.0.0.1", false},         {"0.1.2.3", false},
      {"9.255.255.255", false},   {"10.0.0.0", true},         {"10.255.255.255", true},
      {"11.0.0.0", false},        {"100.63.255.255", false},  {"100.64.0.0", true},
      {"100.127.255.255", true},  {"100.128.0.0", false},     {"126.255.255.255", false},
      {"127.0.0.0", true},        {"127.255.255.255", true},  {"128.0.0.0", false},
      {"169.253.255.255", false}, {"169.254.0.0", true},      {"169.254.255.255", true},
      {"169.255.0.0", false},     {"172.15.255.255", false},  {"172.16.0.0", true},
      {"172.31.255.255", true},   {"172.32.0.0", false},      {"191.255.255.255", false},
      {"192.0.0.0", true},        {"192.0.0.9", true},        {"192.0.0.255", true},
      {"192.0.1.0", false},       {"192.0.2.0", true},        {"192.0.2.255", true},
      {"192.0.3.0", false},       {"192.167.255.255", false}, {"192.168.0.0", true},
      {"192.168.255.255", true},  {"192.169.0.0", false},     {"198.17.255.255", false},
      {"198.18.0.0", true},       {"198.19.255.255", true},   {"198.20.0.0", false},
      {"198.51.99.255", false},   {"198.51.100.0", true},     {"198.51.100.255", true},
      {"198.51.101.0", false},    {"203.0.112.255", false},   {"203.0.113.0", true},
      {"203.0.113.255", true},    {"203.0.114.0", false},     {"223.255.255.255", false},
      {"224.0.0.0", true},        {"239.255.255.255", true},  {"240.0.0.0", false},
      {"240.0.0.1", false},       {"240.0.0.10", false},      {"255.255.255.254", false},
      {"255.255.255.255", true},  {"8.8.8.8", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(blocked(text), want) << text;
}

TEST(AddressGuard, Ipv6Ranges) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"::", true},
      {"::1", true},
      {"::2", false},  // ::0.0.0.2, judged as IPv4: passes
      {"::7f00:1", true},
      {"::ffff:0.0.0.0", true},
      {"::ffff:7f00:1", true},
      {"::ffff:172.16.0.1", true},
      {"::ffff:240.0.0.10", false},
      {"::1:0:0:0", false},  // the 16 bits before the IPv4 part are neither 0000 nor ffff
      {"::fffe:7f00:1", false},
      {"fe7f:ffff::", false},
      {"fe80::", true},
      {"febf:ffff::", true},
      {"fec0::1", false},
      {"fbff::1", false},
      {"fc00::", true},
      {"fdff:ffff::", true},
      {"fe00::", false},
      {"ff00::", true},
      {"ff02::1", true},
      {"2001:db8::10", false},
      {"2001:db8::1", false},
      {"2606:4700::1111", false},
      {"64:ff9b::", true},  // 64:ff9b::0.0.0.0
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::7f00:1", false},  // outside the /96
      {"2002::", true},             // 6to4 of 0.0.0.0
      {"2002:a00:1::", true},
      {"2002:a9fe:a9fe::", true},
      {"2002:808:808::", false},
      {"2003:7f00:1::", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(blocked(text), want) << text;
}

TEST(AddressGuard, CanonicalTextOfAddresses) {
  // An empty expected text means that the parser must reject the input. IPv4-mapped addresses
  // print their last 32 bits dotted, even when given in hex: a00:1 is 10.0.0.1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"::", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::FFFF:a00:1", "::ffff:10.0.0.1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},  // the longer run
      {"fe80::0001", "fe80::1"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"010.1.2.3", ""},  // no leading zeros
      {"127.1", ""},      // four parts only
      {"1.2.3.256", ""},
      {"1.2.3.4.", ""},
      {"fe80::1%lo", ""},
      {"8.8.8.8", "8.8.8.8"},
  };
  for (const auto& [text, want] : cases) {
    auto ip = parse_ip_literal(text);
    // No valid address prints as an empty text, the shortest being "::", so "" can stand for a
    // failed parse without ambiguity.
    EXPECT_EQ(ip ? ip->to_string() : "", want) << text;
  }
}

// One resolver serves all the checks below, and its log is compared as a whole at the end. A new
// check here therefore needs its entry in that list, at the same position.
TEST(AddressGuard, HostNamesAreResolvedAndEveryAddressChecked) {
  std::vector<std::pair<std::string, std::uint16_t>> asked;
  TableResolver r;
  r.asked = &asked;
  r.names = {
      {"pub.example", {"93.184.216.34", "2606:2800:220:1::1"}},
      {"mixed.example", {"93.184.216.34", "10.0.0.7", "127.0.0.1"}},
      {"mapped.example", {"2606:2800:220:1::1", "::ffff:127.0.0.1"}},
      {"empty.example", {}},
      {"127.1", {"127.0.0.1"}},  // not a four-part literal: the resolver reads it
      {"[weird]", {"8.8.8.8"}},
  };
  EXPECT_EQ(check("https://pub.example/a", r), "pass");
  EXPECT_EQ(check("http://mixed.example:8080/", r), "blocked by SSRF guard: mixed.example -> 10.0.0.7");
  EXPECT_EQ(check("http://mapped.example/", r), "blocked by SSRF guard: mapped.example -> ::ffff:127.0.0.1");
  // With no addresses there is nothing to block, so the host passes; only an error from the
  // resolver leads to a refusal.
  EXPECT_EQ(check("http://empty.example/", r), "pass");
  // The strict literal parser rejects 127.1, so the host goes to the resolver as a name. The
  // address it returns is then checked like any other, and the shorthand does not slip past the
  // loopback rule.
  EXPECT_EQ(check("http://127.1/", r), "blocked by SSRF guard: 127.1 -> 127.0.0.1");
  EXPECT_EQ(check("http://nowhere.example/", r),
            "blocked by SSRF guard: failed to resolve host 'nowhere.example': Name or service not known");
  // A name followed by a colon and no port keeps its colon; a colon with
  // letters after it stays part of the host.
  EXPECT_EQ(check("http://pub.example:/", r),
            "blocked by SSRF guard: failed to resolve host 'pub.example:': Name or service not known");
  EXPECT_EQ(check("http://pub.example:ab/", r),
            "blocked by SSRF guard: failed to resolve host 'pub.example:ab': Name or service not known");
  // A bracketed text that is no address is resolved as written.
  EXPECT_EQ(check("http://[weird]:9/", r), "pass");

  // Hosts are asked with the scheme's default port, never the URL's.
  const std::vector<std::pair<std::string, std::uint16_t>> want = {
      {"pub.example", 443}, {"mixed.example", 80}, {"mapped.example", 80}, {"empty.example", 80},
      {"127.1", 80},        {"nowhere.example", 80}, {"pub.example:", 80}, {"pub.example:ab", 80},
      {"[weird]", 80},
  };
  // Comparing the whole log proves one lookup per check, in order, including the failed ones. The
  // ports 8080 and 9 from the URLs above do not appear in it.
  EXPECT_EQ(asked, want);
}

TEST(AddressGuard, LiteralsAreNeverResolved) {
  std::vector<std::pair<std::string, std::uint16_t>> asked;
  // The table stays empty, so a literal that reached the resolver would leave an entry in the log
  // and also fail to resolve.
  TableResolver r;
  r.asked = &asked;
  EXPECT_EQ(check("http://8.8.8.8/", r), "pass");
  EXPECT_EQ(check("http://[2001:db8::10]:81/", r), "pass");
  EXPECT_EQ(check("http://10.0.0.1/", r), "blocked by SSRF guard: 10.0.0.1 -> 10.0.0.1");
  // Covers the allowed literals and the blocked one alike: neither outcome may cost a lookup.
  EXPECT_TRUE(asked.empty());
}

}  // namespace
