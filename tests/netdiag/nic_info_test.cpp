// Interface information against real interfaces in private namespaces.
#include "nvrkit/nic_info.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/peer_netns.h"
#include "support/sandbox.h"

namespace {

using nvrtest::PeerNetns;
using nvrtest::sh;

struct Expected {
  const char* name;
  const char* mac;
  const char* ip;
  const char* netmask;
  const char* gateway;
  const char* broadcast;
  const char* dstaddr;
};

// Four usable interfaces whose names sort as strcmp does (eth10 before eth2),
// one of them up without IPv4, an alias address on eth0 and a fifth
// interface that is down. The veth peers live in a second namespace, up, so
// that every usable interface is running.
const Expected kInterfaces[] = {
    {"eth0", "02:00:00:00:00:01", "10.20.0.1", "255.255.255.0", "10.20.0.254", "10.20.0.255", "10.20.0.1"},
    {"eth1", "02:00:00:AB:CD:EF", "10.21.0.1", "255.255.0.0", "0.0.0.0", "10.21.255.255", "10.21.0.1"},
    {"eth10", "02:00:00:00:00:0A", "10.30.0.1", "255.255.255.255", "0.0.0.0", "0.0.0.0", "10.30.0.2"},
    {"eth2", "02:00:00:00:00:0B", "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0"},
};

// The peer must already be running, because its pid names the namespace that receives the far
// ends. A failed ASSERT leaves only this function, so the caller has to check HasFatalFailure.
void build_interfaces(PeerNetns& peer) {
  const std::string pid = std::to_string(peer.pid());
  const char* peers[] = {"p0", "p1", "p10", "p2", "p3"};
  ASSERT_TRUE(sh("ip link add eth0 address 02:00:00:00:00:01 type veth peer name p0"));
  ASSERT_TRUE(sh("ip link add eth1 address 02:00:00:ab:cd:ef type veth peer name p1"));
  ASSERT_TRUE(sh("ip link add eth10 address 02:00:00:00:00:0a type veth peer name p10"));
  ASSERT_TRUE(sh("ip link add eth2 address 02:00:00:00:00:0b type veth peer name p2"));
  ASSERT_TRUE(sh("ip link add eth3 address 02:00:00:00:00:0c type veth peer name p3"));
  for (const char* p : peers) {
    // The move comes first because it takes the far end out of this namespace, where it would
    // otherwise be counted as well. After that only the peer can bring it up.
    ASSERT_TRUE(sh(std::string("ip link set ") + p + " netns " + pid));
    ASSERT_EQ(0, peer.run(std::string("ip link set ") + p + " up"));
  }
  ASSERT_TRUE(sh("ip addr add 10.20.0.1/24 broadcast 10.20.0.255 dev eth0"));
  // The label makes this an alias with a subnet of its own. A lookup for eth0 must still report
  // 10.20.0.1.
  ASSERT_TRUE(sh("ip addr add 10.20.1.1/24 broadcast 10.20.1.255 dev eth0 label eth0:1"));
  ASSERT_TRUE(sh("ip addr add 10.21.0.1/16 broadcast 10.21.255.255 dev eth1"));
  ASSERT_TRUE(sh("ip addr add 10.30.0.1 peer 10.30.0.2/32 dev eth10"));
  // eth3 gets an address but is never set up, so its absence from the count is due to its being
  // down, not to a missing address.
  ASSERT_TRUE(sh("ip addr add 10.22.0.1/24 dev eth3"));
  for (const char* up : {"eth0", "eth1", "eth10", "eth2"})
    ASSERT_TRUE(sh(std::string("ip link set ") + up + " up"));
  // Has to follow setting eth0 up, since the kernel refuses a route through an interface that is
  // down.
  ASSERT_TRUE(sh("ip route add default via 10.20.0.254 dev eth0"));
  // The running flag follows the carrier a moment later.
  for (const char* up : {"eth0", "eth1", "eth10", "eth2"}) ASSERT_TRUE(nvrtest::wait_link_up(up));
}

// What `ip -j` reports, in the NIC_INFO fields' form.
json_object* ip_json(const std::string& command) {
  std::string out;
  EXPECT_EQ(0, nvrtest::shell(command, &out)) << out;
  // The caller owns the result and must release it with json_object_put. Output that is not JSON
  // gives null, which callers check before use.
  return json_tokener_parse(out.c_str());
}

// A missing key gives an empty string, which callers use to tell an absent field. The text is
// copied, so it stays valid after the JSON tree is released.
std::string json_text(json_object* obj, const char* key) {
  json_object* v = nullptr;
  return json_object_object_get_ex(obj, key, &v) ? json_object_get_string(v) : "";
}

std::string mask_of(int prefix) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 16 gives
  // 0xFFFF0000, printed as 255.255.0.0.
  unsigned int m = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
  return std::to_string(m >> 24) + "." + std::to_string((m >> 16) & 255) + "." +
         std::to_string((m >> 8) & 255) + "." + std::to_string(m & 255);
}

// Checks `info` against the system's own report for the interface.
void expect_matches_ip_tool(const NIC_INFO& info) {
  json_object* links = ip_json(std::string("ip -j addr show dev ") + info.name);
  ASSERT_NE(nullptr, links);
  json_object* link = json_object_array_get_idx(links, 0);
  std::string mac = json_text(link, "address");
  // `ip` prints the MAC in lower case while NIC_INFO holds it in upper case.
  for (char& c : mac) c = static_cast<char>(toupper(c));
  EXPECT_EQ(mac, info.mac);
  // These defaults stand when no address matches below, as for eth2, which has no IPv4 address.
  std::string ip = "0.0.0.0", mask = "0.0.0.0", brd = "0.0.0.0", dst = "0.0.0.0";
  json_object* addrs = nullptr;
  json_object_object_get_ex(link, "addr_info", &addrs);
  for (size_t i = 0; addrs != nullptr && i < json_object_array_length(addrs); ++i) {
    json_object* a = json_object_array_get_idx(addrs, i);
    if (json_text(a, "family") != "inet" || json_text(a, "label") != info.name) continue;
    json_object* prefix = nullptr;
    json_object_object_get_ex(a, "prefixlen", &prefix);
    ip = json_text(a, "local");
    mask = mask_of(json_object_get_int(prefix));
    brd = json_text(a, "broadcast").empty() ? "0.0.0.0" : json_text(a, "broadcast");
    dst = json_text(a, "address").empty() ? ip : json_text(a, "address");
  }
  EXPECT_EQ(ip, info.ip);
  EXPECT_EQ(mask, info.netmask);
  EXPECT_EQ(brd, info.broadcast);
  EXPECT_EQ(dst, info.dstaddr);
  // Releases the whole tree, including `link` and `addrs`, which are borrowed from it and must not
  // be used or released afterwards.
  json_object_put(links);

  json_object* routes = ip_json(std::string("ip -j route show default dev ") + info.name);
  ASSERT_NE(nullptr, routes);
  std::string gw = "0.0.0.0";
  if (json_object_array_length(routes) > 0) gw = json_text(json_object_array_get_idx(routes, 0), "gateway");
  EXPECT_EQ(gw, info.gateway);
  json_object_put(routes);
}

TEST(NicInfo, RealInterfacesAsTheSystemReportsThem) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET | CLONE_NEWNS, [] {
    PeerNetns peer;
    ASSERT_TRUE(peer.ok());
    build_interfaces(peer);
    if (testing::Test::HasFatalFailure()) return;
    // Counted once the setup is done, so the comparison at the end shows only descriptors that the
    // calls under test left open.
    const int fds = nvrtest::open_fd_count();

    EXPECT_EQ(4, netcom_NIC_Count_Interface()) << "loopback and the interface that is down are never counted";

    // The head must start as null, because the call refuses one that already points to a node.
    netcom_nic_dev_name_st* list = nullptr;
    ASSERT_EQ(0, netcom_NIC_Get_Dev_Name_List(&list));
    std::vector<std::string> names;
    for (netcom_nic_dev_name_st* n = list; n != nullptr; n = n->next) {
      names.push_back(n->name);
      // Interface names take at most 16 bytes with their terminator, so the byte at index 16 has
      // to be zero.
      EXPECT_EQ('\0', n->name[16]);
      EXPECT_TRUE(n->broadcast) << n->name;
      EXPECT_TRUE(n->running) << n->name;
      EXPECT_FALSE(n->master) << n->name;
      EXPECT_FALSE(n->slave) << n->name;
    }
    EXPECT_EQ((std::vector<std::string>{"eth0", "eth1", "eth10", "eth2"}), names);
    netcom_NIC_Free_Dev_Name_List(list);

    for (const Expected& e : kInterfaces) {
      NIC_INFO info;
      // Filling with 'Z' exposes any field the call fails to write, which zeroed memory would
      // hide.
      memset(&info, 'Z', sizeof info);
      ASSERT_EQ(0, netcom_NIC_Get_Info(const_cast<char*>(e.name), &info)) << e.name;
      EXPECT_STREQ(e.name, info.name);
      EXPECT_STREQ(e.mac, info.mac) << e.name;
      EXPECT_STREQ(e.ip, info.ip) << e.name << ": an alias address must not stand in";
      EXPECT_STREQ(e.netmask, info.netmask) << e.name;
      EXPECT_STREQ(e.gateway, info.gateway) << e.name;
      EXPECT_STREQ(e.broadcast, info.broadcast) << e.name;
      EXPECT_STREQ(e.dstaddr, info.dstaddr) << e.name;
      expect_matches_ip_tool(info);
    }
    EXPECT_EQ(fds, nvrtest::open_fd_count()) << "a socket or file was left open";
  });
}

TEST(NicInfo, PrefillShowsWhatWasNotFound) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    const int fds = nvrtest::open_fd_count();
    NIC_INFO info;
    memset(&info, 'Z', sizeof info);
    char missing[] = "nosuch0";
    EXPECT_EQ(-1, netcom_NIC_Get_Info(missing, &info));
    EXPECT_STREQ("nosuch0", info.name);
    EXPECT_STREQ("00:00:00:00:00:00", info.mac);
    const char* addresses[] = {info.ip, info.netmask, info.gateway, info.broadcast, info.dstaddr};
    for (const char* a : addresses) EXPECT_STREQ("0.0.0.0", a);
    // Each field is padded with zeros up to its last byte, which stays as it was.
    const char* fields[] = {info.name,    info.mac,       info.ip,     info.netmask,
                            info.gateway, info.broadcast, info.dstaddr};
    for (const char* f : fields) {
      // For "nosuch0", seven characters long, indexes 7 to 30 must be zero and index 31 must still
      // hold the 'Z' from the fill. Text shorter than 31 characters therefore ends in a zero
      // whatever the caller's memory held.
      for (size_t i = strlen(f); i < 31; ++i) EXPECT_EQ('\0', f[i]);
      EXPECT_EQ('Z', f[31]);
    }
    EXPECT_EQ(-1, netcom_NIC_Get_Info(nullptr, &info));
    EXPECT_EQ(-1, netcom_NIC_Get_Info(missing, nullptr));
    EXPECT_EQ(fds, nvrtest::open_fd_count());
  });
}

TEST(NicInfo, OnlyLoopbackMeansNothingToCountOrList) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    EXPECT_EQ(0, netcom_NIC_Count_Interface());
    netcom_nic_dev_name_st* list = nullptr;
    // An empty list is a success, not an error: the result is 0 and the head stays null, which the
    // free function must accept.
    EXPECT_EQ(0, netcom_NIC_Get_Dev_Name_List(&list));
    EXPECT_EQ(nullptr, list);
    netcom_NIC_Free_Dev_Name_List(nullptr);
  });
}

TEST(NicInfo, NameListRefusesAHeadThatIsNotEmpty) {
  nvrtest::LogCapture log;
  // Zero-initialised, so `next` starts as null and the later check can show that nothing was
  // appended. The node lives on the stack, so the call must not free it either.
  netcom_nic_dev_name_st node{};
  strcpy(node.name, "keep");
  netcom_nic_dev_name_st* list = &node;
  EXPECT_EQ(-1, netcom_NIC_Get_Dev_Name_List(&list));
  EXPECT_EQ(&node, list);
  EXPECT_STREQ("keep", node.name);
  EXPECT_EQ(nullptr, node.next);
  EXPECT_TRUE(log.contains("NETCOM_NIC_DEV_NAME != NULL")) << log.dump();
  EXPECT_EQ(-1, netcom_NIC_Get_Dev_Name_List(nullptr)) << "no place for the head is refused, not followed";
}

TEST(NicInfo, UnreadableRouteTableMeansNoGateway) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET | CLONE_NEWNS, [] {
    ASSERT_TRUE(sh("ip link add eth0 type veth peer name p0"));
    ASSERT_TRUE(sh("ip addr add 10.20.0.1/24 dev eth0"));
    ASSERT_TRUE(sh("ip link set eth0 up"));
    ASSERT_TRUE(sh("ip route add default via 10.20.0.254 dev eth0 onlink"));
    // An empty file system over this process's view of its network tables:
    // "/proc/net/route" no longer opens.
    ASSERT_EQ(0, mount("tmpfs", "/proc/self/net", "tmpfs", 0, "mode=0")) << strerror(errno);
    // Confirms that the mount really hides the route table; otherwise the gateway check below
    // would prove nothing.
    ASSERT_EQ(nullptr, fopen("/proc/net/route", "r"));
    const int fds = nvrtest::open_fd_count();
    NIC_INFO info;
    memset(&info, 0, sizeof info);
    char name[] = "eth0";
    EXPECT_EQ(0, netcom_NIC_Get_Info(name, &info));
    EXPECT_STREQ("10.20.0.1", info.ip);
    EXPECT_STREQ("0.0.0.0", info.gateway);
    EXPECT_EQ(fds, nvrtest::open_fd_count());
    ASSERT_EQ(0, umount("/proc/self/net"));
    // The same call finds the gateway once the table is visible again, so the route existed all
    // along and the earlier result was not kept.
    EXPECT_EQ(0, netcom_NIC_Get_Info(name, &info));
    EXPECT_STREQ("10.20.0.254", info.gateway);
  });
}

TEST(NicInfo, EepromRefusedByTheDeviceLeavesResultsAlone) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    ASSERT_TRUE(sh("ip link add eth0 address 02:00:00:00:00:01 type veth peer name p0"));
    const int fds = nvrtest::open_fd_count();
    nvrtest::LogCapture log;
    eeprom_info info;
    memset(&info, 'Z', sizeof info);
    // The veth device refuses the EEPROM request, yet the name and an all-zero MAC are already
    // written by then. A result of -1 therefore does not mean that `info` is untouched.
    EXPECT_EQ(-1, netcom_EEPROM_Get_Info("eth0", &info));
    EXPECT_STREQ("eth0", info.name);
    EXPECT_STREQ("00:00:00:00:00:00", info.mac);
    EXPECT_TRUE(log.contains("netcom_EEPROM_Get_Info ioctl SIOCETHTOOL failed errno=[")) << log.dump();

    // Unlike the structure above, this string must keep its old value on failure, so it starts
    // with text that no lookup could produce.
    std::string mac = "unchanged";
    char name[] = "eth0";
    EXPECT_EQ(kNicMacUnavailable, netcom_Get_MAC(name, mac));
    EXPECT_EQ("unchanged", mac);
    char missing[] = "nosuch0";
    // An interface that does not exist gives the same code as one that refuses the request, so a
    // caller cannot tell the two apart by the result.
    EXPECT_EQ(kNicMacUnavailable, netcom_Get_MAC(missing, mac));
    EXPECT_EQ("unchanged", mac);
    EXPECT_EQ(-1, netcom_EEPROM_Get_Info(nullptr, &info));
    EXPECT_EQ(-1, netcom_EEPROM_Get_Info("eth0", nullptr));
    EXPECT_EQ(fds, nvrtest::open_fd_count());
  });
}

}  // namespace
