// nvrctl's view of the interfaces, neighbours and the interface a request
// goes through, compared with ip(8) inside private network namespaces the
// tests build (never the machine's own links).
#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "support/peer_netns.h"
#include "support/sandbox.h"

namespace {

std::string binary() {
  const char* other = getenv("NVRCTL_UNDER_TEST");
  return nvrtest::target_program(other != nullptr && *other != '\0' ? other : NVRCTL_INSTALLED);
}

// Addresses are a set, so the order in which the two tools print them does not matter when views
// are compared.
struct LinkView {
  std::string state;
  std::set<std::string> addresses;
};

// "NAME STATE ADDR..." lines (ip -br addr), names without ip's "@peer".
std::map<std::string, LinkView> parse_ip_br(const std::string& text) {
  std::map<std::string, LinkView> links;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name, state, word;
    // A line with fewer than two words makes no entry; an empty one would upset the count of links
    // compared later.
    if (!(words >> name >> state)) continue;
    // "nvt0@nvt1" becomes "nvt0"; a name without '@' stays whole, because substr takes npos as "to
    // the end".
    name = name.substr(0, name.find('@'));
    LinkView& v = links[name];
    v.state = state;
    while (words >> word) v.addresses.insert(word);
  }
  return links;
}

// nvrctl nics: "NAME STATE mtu N MAC ADDR...", then maybe a summary line.
std::map<std::string, LinkView> parse_nics(const std::string& text,
                                           std::map<std::string, std::string>* mtu_mac) {
  std::map<std::string, LinkView> links;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name, state, mtu_word, mtu, mac, word;
    // The word "mtu" in third place marks an interface row. A summary line such as "no usable
    // interfaces" runs out of words here and is not counted as a link.
    if (!(words >> name >> state >> mtu_word >> mtu >> mac) || mtu_word != "mtu") continue;
    LinkView& v = links[name];
    v.state = state;
    (*mtu_mac)[name] = mtu + " " + mac;
    while (words >> word) v.addresses.insert(word);
  }
  return links;
}

// Must run inside the namespace under test, with the links left alone between the three listings.
// A failed ASSERT leaves this function, not the test that called it.
void expect_same_as_ip() {
  std::string ours, theirs, link;
  ASSERT_EQ(0, nvrtest::shell(binary() + " nics 2>/dev/null", &ours));
  ASSERT_EQ(0, nvrtest::shell("ip -br addr", &theirs));
  ASSERT_EQ(0, nvrtest::shell("ip -o link", &link));
  std::map<std::string, std::string> mtu_mac;
  auto mine = parse_nics(ours, &mtu_mac);
  auto ip = parse_ip_br(theirs);
  // Equal counts, together with finding each of ip's names in nvrctl's list below, prove that the
  // two sets of names are the same.
  ASSERT_EQ(ip.size(), mine.size()) << "nvrctl:\n" << ours << "ip:\n" << theirs;
  for (const auto& [name, view] : ip) {
    SCOPED_TRACE(name);
    ASSERT_EQ(1u, mine.count(name)) << ours;
    EXPECT_EQ(view.state, mine[name].state);
    EXPECT_EQ(view.addresses, mine[name].addresses);
    // MTU and MAC as ip -o link gives them ("... mtu 1280 ... link/ether 02:ab:...").
    const size_t at = link.find(" " + name + (name == "lo" ? ":" : ""));
    ASSERT_NE(std::string::npos, at) << link;
    // The row runs from the space before the name to the end of its line.
    const std::string row = link.substr(at, link.find('\n', at) - at);
    // In " mtu 1280 qdisc" the 5 skips " mtu ", and the distance to the next space gives the
    // length, so "1280" is cut out.
    const std::string mtu =
        row.substr(row.find(" mtu ") + 5, row.find(' ', row.find(" mtu ") + 5) - row.find(" mtu ") - 5);
    const size_t l2 = row.find("link/");
    // The MAC follows the space after the link type and is 17 characters long: six pairs of digits
    // and five colons.
    const std::string mac = row.substr(row.find(' ', l2) + 1, 17);
    EXPECT_EQ(mtu + " " + mac, mtu_mac[name]) << row;
  }
}

TEST(NvrctlNics, ListsEveryLinkAsIpDoes) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    ASSERT_EQ(0, nvrtest::shell(
                     "ip link add nvt0 type veth peer name nvt1 && "
                     "ip link set nvt0 address 02:AB:CD:00:00:01 mtu 1400 && "
                     "ip addr add 10.77.0.1/24 dev nvt0 && ip -6 addr add fd00:77::1/64 dev nvt0 nodad && "
                     "ip link set nvt0 up && "  // nvt1 stays down: nvt0 is LOWERLAYERDOWN
                     "ip link add nvb0 type bridge && ip link set nvb0 mtu 1280 && "
                     "ip -6 addr add fd00:78::5/80 dev nvb0 nodad && ip link set nvb0 up"));
    expect_same_as_ip();
    // The interface view gives MAC addresses in lower case, as ip(8) does.
    std::string nic, json;
    ASSERT_EQ(0, nvrtest::shell(binary() + " nic nvt0 2>/dev/null", &nic));
    EXPECT_NE(std::string::npos, nic.find("02:ab:cd:00:00:01")) << nic;
    ASSERT_EQ(0, nvrtest::shell(binary() + " nics --json 2>/dev/null", &json));
    EXPECT_NE(std::string::npos, json.find("\"mac\":\"02:ab:cd:00:00:01\"")) << json;
    EXPECT_EQ(std::string::npos, json.find("02:AB")) << json;
    // count is the entries listed, as many as ip(8) lists; usable the ones
    // the library would use, never more.
    std::string ip_links;
    ASSERT_EQ(0, nvrtest::shell("ip -o link | wc -l", &ip_links));
    EXPECT_NE(std::string::npos, json.find("{\"count\":" + std::to_string(std::stoi(ip_links)) + ","))
        << json;
    const size_t usable = json.find("\"usable\":");
    ASSERT_NE(std::string::npos, usable) << json;
    EXPECT_LE(std::stoi(json.substr(usable + 9)), std::stoi(ip_links)) << json;
  });
}

TEST(NvrctlNics, AnEmptyNamespaceHasNoInterfacesToUse) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    ASSERT_EQ(0, nvrtest::shell("ip link set lo down"));
    // lo is down but must still be listed as ip lists it; the summary line comes in addition to
    // its row.
    expect_same_as_ip();
    std::string out;
    EXPECT_EQ(0, nvrtest::shell(binary() + " nics 2>/dev/null", &out));
    EXPECT_NE(std::string::npos, out.find("no usable interfaces")) << out;
  });
}

TEST(NvrctlMac, AMissIsNullAndAHitIsLowerCase) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    ASSERT_EQ(
        0, nvrtest::shell("ip link add nvm0 type veth peer name nvm1 && ip addr add 10.78.0.1/24 dev nvm0 && "
                          "ip link set nvm1 up && ip link set nvm0 up && "
                          "ip neigh add 10.78.0.9 lladdr 02:DE:AD:BE:EF:01 dev nvm0 nud permanent"));
    std::string out, neigh;
    EXPECT_EQ(0, nvrtest::shell(binary() + " mac 10.78.0.9 --json 2>/dev/null", &out));
    ASSERT_EQ(0, nvrtest::shell("ip neigh show 10.78.0.9 | awk '{print $5}'", &neigh));
    EXPECT_EQ("{\"address\":\"10.78.0.9\",\"mac\":\"" + neigh.substr(0, 17) + "\"}\n", out);
    std::string miss;
    EXPECT_EQ(3, nvrtest::shell(binary() + " mac 10.78.0.10 --json 2>/dev/null", &miss));
    EXPECT_EQ(
        "{\"address\":\"10.78.0.10\",\"mac\":null,\"error\":\"unreachable\",\"reason\":\"no complete "
        "neighbour "
        "entry for 10.78.0.10\",\"exit\":3}\n",
        miss);
  });
}

// nvrctl ping over IPv6: loopback, a peer's link-local address by zone or
// by interface, its ULA address, a dead address, and the addresses it
// refuses before sending.
TEST(NvrctlPing, Ipv6LoopbackLinkLocalAndUla) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET | CLONE_NEWNS, [] {
    // ip's named namespaces live under /run: a private one.
    ASSERT_TRUE(nvrtest::mount_tmpfs("/run"));
    ASSERT_EQ(0,
              nvrtest::shell("ip netns add nvrcam && ip link add nvp0 type veth peer name nvp1 && "
                             "ip link set nvp1 netns nvrcam && ip -6 addr add fe80::1/64 dev nvp0 nodad && "
                             "ip -6 addr add fd00:79::1/64 dev nvp0 nodad && ip link set nvp0 up && "
                             "ip netns exec nvrcam ip -6 addr add fe80::2/64 dev nvp1 nodad && "
                             "ip netns exec nvrcam ip -6 addr add fd00:79::2/64 dev nvp1 nodad && "
                             "ip netns exec nvrcam ip link set nvp1 up"));
    ASSERT_TRUE(nvrtest::wait_link_up("nvp0"));
    struct Case {
      std::string args;
      int exit_code;
      const char* says;
    };
    const Case cases[] = {
        {"::1 -t 1000", 0, "::1 answered"},
        {"fe80::2%nvp0 -t 3000", 0, "fe80::2%nvp0 answered"},
        {"fe80::2 -i nvp0 -t 3000", 0, "fe80::2 answered"},
        {"[fd00:79::2] -t 3000", 0, "[fd00:79::2] answered"},
        {"fd00:79::2 -t 3000 --json", 0, "{\"address\":\"fd00:79::2\",\"answered\":true,"},
        {"fd00:79::77 -t 300", 3, "fd00:79::77 did not answer ("},
        {"fe80::2 -t 300", 2, "a link-local one with its zone"},
        {"fe80::2%nosuch0 -t 300", 2, "ping takes a dotted IPv4 address or an IPv6 address"},
        {"camera.lan -t 300", 2, "ping takes a dotted IPv4 address or an IPv6 address"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args);
      std::string out;
      EXPECT_EQ(c.exit_code,
                nvrtest::shell("HOSTUTIL_DEBUG_LOG=off " + binary() + " ping " + c.args + " 2>&1", &out))
          << out;
      EXPECT_NE(std::string::npos, out.find(c.says)) << out;
    }
    nvrtest::shell("ip netns del nvrcam");
  });
}

TEST(NvrctlHttpInterface, AnInterfaceThatCouldNotBeUsedIsToldAndExitsEight) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorBoundDevice);
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET | CLONE_NEWNS, [] {
    // The library's interface markers live under /var, ip's named
    // namespaces under /run: private ones.
    ASSERT_TRUE(nvrtest::mount_tmpfs("/var"));
    ASSERT_TRUE(nvrtest::mount_tmpfs("/run"));
    // The camera sits behind nvi0, in a namespace of its own.
    ASSERT_EQ(0, nvrtest::shell(
                     "ip netns add nvrcam && ip link add nvi0 type veth peer name nvi1 && "
                     "ip link set nvi1 netns nvrcam && ip addr add 10.79.0.1/24 dev nvi0 && "
                     "ip link set nvi0 up && ip netns exec nvrcam ip addr add 10.79.0.2/24 dev nvi1 && "
                     "ip netns exec nvrcam ip link set nvi1 up && ip netns exec nvrcam ip link set lo up"));
    std::string started;
    ASSERT_EQ(
        0, nvrtest::shell("ip netns exec nvrcam python3 -m http.server 18080 --bind 10.79.0.2 "
                          ">/dev/null 2>&1 & echo $! > /run/camera.pid; "
                          "for i in $(seq 100); do curl -s -o /dev/null http://10.79.0.2:18080/ && exit 0; "
                          "sleep 0.05; done; exit 1",
                          &started))
        << started;
    // nvd0 is up but leads nowhere near the camera; nvd1 is down.
    ASSERT_EQ(0, nvrtest::shell("ip link add nvd0 type veth peer name nvd0p && ip link set nvd0 up && "
                                "ip link add nvd1 type veth peer name nvd1p"));
    const std::string target = binary() + " http 10.79.0.2 -t 2 -p 18080";
    struct Case {
      std::string iface;
      int exit_code;
      bool used;
    } cases[] = {
        {"nvd0", 8, false},  // up, but no way to the camera: the connection goes without it
        {"nvi0", 0, true},   // the camera's own link: bound and used
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.iface);
      std::string text, json;
      EXPECT_EQ(c.exit_code, nvrtest::shell(target + " -i " + c.iface + " 2>/dev/null", &text)) << text;
      EXPECT_NE(std::string::npos, text.find("state 3")) << text;
      EXPECT_EQ(!c.used, text.find("was not used") != std::string::npos) << text;
      EXPECT_EQ(c.exit_code, nvrtest::shell(target + " --json -i " + c.iface + " 2>/dev/null", &json))
          << json;
      EXPECT_NE(std::string::npos, json.find(std::string("\"iface_used\":") + (c.used ? "true" : "false")))
          << json;
    }
    // An interface that ip(8) does not know, or shows down, is refused by
    // every subcommand that takes -i, before anything is sent: exit 5.
    for (const char* iface : {"nvrnone0", "nvd1"}) {
      std::string ip_says;
      nvrtest::shell(std::string("ip -br link show dev ") + iface, &ip_says);
      SCOPED_TRACE(std::string(iface) + ": ip says " + ip_says);
      EXPECT_TRUE(ip_says.find("does not exist") != std::string::npos ||
                  ip_says.find("DOWN") != std::string::npos);
      for (const std::string& command :
           {target, binary() + " ping 10.79.0.2 -t 200", binary() + " discover -p 3702 -t 100",
            binary() + " discover --onvif -t 100"}) {
        SCOPED_TRACE(command);
        std::string out;
        EXPECT_EQ(5, nvrtest::shell(command + " -i " + iface + " --json 2>/dev/null", &out)) << out;
        EXPECT_NE(std::string::npos, out.find("\"exit\":5")) << out;
      }
    }
    nvrtest::shell("kill $(cat /run/camera.pid); ip netns del nvrcam");
  });
}

}  // namespace
