// WS-Discovery against real peers in private network namespaces: Debian's
// wsdd, the onvif npm package's client, the camera simulator's responder on
// several links and behind a router, 200 responders on one link, hostile
// answers, a host that answers first with a camera's endpoint, floods from
// one sender and from many, Hello and Bye, and nvrctl discover / ping as an
// engineer runs them.
#include "nvrkit/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simulator.h"
#include "simulator_wsd.h"
#include "support/emulator.h"
#include "support/log_capture.h"
#include "support/npm_package.h"
#include "support/peer_netns.h"
#include "support/sandbox.h"
#include "support/timing.h"

namespace {

using nvrctl::WsdCamera;
using nvrctl::WsdResponder;
using nvrtest::PeerNetns;
using nvrtest::sh;

// The type wsdd answers to. The ONVIF tests leave the type list empty instead.
const WsdQName kDevprofDevice{"http://schemas.xmlsoap.org/ws/2006/02/devprof", "Device"};

// The monotonic clock is not moved by changes to the system time, so differences between two
// readings can be held against time limits.
long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// True once a socket of this namespace has joined the WS-Discovery group
// (239.255.255.250, "FAFFFFEF" in /proc/net/igmp; with `ipv6`, FF02::C in
// /proc/net/igmp6) on `iface`, within `wait_ms`: a listener has then bound
// its port and hears announcements.
bool joined_wsd_group(const std::string& iface, int wait_ms, bool ipv6 = false) {
  const long long give_up = now_ms() + wait_ms;
  for (;;) {
    FILE* f = fopen(ipv6 ? "/proc/net/igmp6" : "/proc/net/igmp", "r");
    if (f != nullptr) {
      char line[256];
      bool on_iface = false, joined = false;
      while (!joined && fgets(line, sizeof line, f) != nullptr) {
        char name[IFNAMSIZ + 1] = "";
        char group[40] = "";
        // igmp6: one group a line, "<index> <name> <group> ...".
        if (ipv6) {
          joined = sscanf(line, "%*d %16s %39s", name, group) == 2 && iface == name &&
                   strcmp(group, "ff02000000000000000000000000000c") == 0;
          continue;
        }
        // igmp: a device line, "<index>\t<name> : <count> ..."; its groups
        // follow on lines that start with white space.
        if (line[0] != '\t' && line[0] != ' ' && sscanf(line, "%*d %16s", name) == 1)
          on_iface = iface == name;
        if (on_iface && strstr(line, "FAFFFFEF") != nullptr) joined = true;
      }
      fclose(f);
      if (joined) return true;
    }
    if (now_ms() >= give_up) return false;
    usleep(10000);
  }
}

// Namespace settings for every namespace a test makes: IPv6 addresses
// usable at once (no duplicate detection), no reverse-path filter.
const char* const kQuiet =
    "sysctl -q -w net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 "
    "net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0";

// A veth pair from this namespace (`here`, `here_cidr`) to `peer`
// (`there`, `there_cidr`). With `bridge`, `here` is a port of that bridge
// instead and holds no address.
void link(PeerNetns& peer, const std::string& here, const std::string& here_cidr, const std::string& there,
          const std::string& there_cidr, const std::string& bridge = "") {
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(sh(kQuiet));
  ASSERT_EQ(0, peer.run(kQuiet));
  ASSERT_TRUE(sh("ip link add " + here + " type veth peer name " + there));
  ASSERT_TRUE(sh("ip link set " + there + " netns " + std::to_string(peer.pid())));
  ASSERT_TRUE(sh((bridge.empty() ? "ip addr add " + here_cidr + " dev " + here
                                 : "ip link set " + here + " master " + bridge) +
                 " && ip link set " + here + " up"));
  ASSERT_EQ(0, peer.run("ip addr add " + there_cidr + " dev " + there));
  ASSERT_EQ(0, peer.run("ip link set " + there + " up"));
  ASSERT_TRUE(nvrtest::wait_link_up(here));
  ASSERT_TRUE(nvrtest::wait_link_up(there, peer.enter()));
}

// A camera namespace whose body runs a WS-Discovery responder for
// `cameras`, listening on `listen` and joined on `iface`, until told
// "stop"; "hello" and "bye" make it announce.
PeerNetns::Body responder_body(std::vector<WsdCamera> cameras, std::string iface,
                               std::string listen = "0.0.0.0") {
  return [cameras, iface, listen](PeerNetns::Channel& channel) {
    WsdResponder responder;
    if (!responder.start(cameras, listen, 3702, {iface})) {
      channel.say("failed");
      return 10;
    }
    channel.say("ready");
    for (;;) {
      std::string line = channel.listen(60000);
      if (line == "hello" || line == "bye") {
        channel.say(responder.announce(line == "hello") ? "announced" : "failed");
      } else {
        channel.say("answers " + std::to_string(responder.answers()));
        break;
      }
    }
    return 0;
  };
}

// The name goes into the scope URI as it stands, so a name with a space must come percent-encoded,
// as in "VIVOTEK%20INC.".
WsdCamera camera(const std::string& endpoint, const std::string& address, const std::string& name = "AXIS") {
  WsdCamera c;
  c.endpoint = endpoint;
  c.address = address;
  c.scopes = {"onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/name/" + name,
              "onvif://www.onvif.org/hardware/P1375"};
  return c;
}

// The set swallows repeats. Comparing its size with that of r.devices therefore shows whether an
// endpoint was listed twice.
std::set<std::string> endpoints(const WsdProbeResult& r) {
  std::set<std::string> out;
  for (const WsdDevice& d : r.devices) out.insert(d.endpoint);
  return out;
}

// The pointer leads into r.devices and is good only while r lives unchanged. It is null when no
// device has the endpoint.
const WsdDevice* find(const WsdProbeResult& r, const std::string& endpoint) {
  for (const WsdDevice& d : r.devices)
    if (d.endpoint == endpoint) return &d;
  return nullptr;
}

// With no interfaces named, the library chooses the usable ones itself. A probe that fails marks
// the test as failed but still returns the result, so the caller's own checks run as well.
WsdProbeResult probe(std::vector<std::string> interfaces, std::vector<WsdQName> types = {},
                     int timeout_ms = 800, std::vector<std::string> directed = {}, bool multicast = true) {
  WsdProbeOptions o;
  o.interfaces = std::move(interfaces);
  o.types = std::move(types);
  o.timeout_ms = timeout_ms;
  o.directed = std::move(directed);
  o.multicast = multicast;
  WsdProbeResult r;
  EXPECT_TRUE(wsd_probe(o, &r)) << r.error;
  return r;
}

// wsdd, started inside `ns` with `flags`, stopped by its pid when the
// namespace's child goes: the child execs it.
PeerNetns::Body wsdd_body(std::string flags, std::string log) {
  return [flags, log](PeerNetns::Channel& channel) {
    // Has to be said before the exec, which replaces this program. It does not mean that wsdd is
    // listening, so the test goes on to probe repeatedly.
    channel.say("starting");
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard output and standard error both go to the log, which the test prints if wsdd is not
    // found.
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // The exec makes wsdd take over the shell's process id. Otherwise stopping the child would end
    // the shell and could leave wsdd running.
    std::string command = "exec wsdd " + flags;
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl itself fails. 127 is what a shell returns for a command it cannot
    // find.
    return 127;
  };
}

// The fixed path is tried first because /usr/sbin may be absent from the search path.
bool have_wsdd() {
  return access("/usr/sbin/wsdd", X_OK) == 0 || nvrtest::shell("command -v wsdd >/dev/null") == 0;
}

// Probes until `endpoint` turns up (a responder needs a moment to start),
// at most `tries` times.
WsdProbeResult probe_until_found(const std::vector<std::string>& ifs, const std::vector<WsdQName>& types,
                                 const std::string& endpoint, int tries = 10, bool ipv6 = true) {
  // Returns the last round's result whether or not the endpoint turned up, so callers must look
  // for it again. Ten rounds of 500 ms wait about 5 seconds at worst.
  WsdProbeResult r;
  for (int i = 0; i < tries; ++i) {
    WsdProbeOptions o;
    o.interfaces = ifs;
    o.types = types;
    o.timeout_ms = 500;
    o.ipv6 = ipv6;
    EXPECT_TRUE(wsd_probe(o, &r)) << r.error;
    if (find(r, endpoint) != nullptr) break;
  }
  return r;
}

TEST(WsdWsdd, FoundForItsTypeOnTheRightInterfaceOnly) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorMulticast);
  NVRTEST_REQUIRE_ROOT();
  if (!have_wsdd()) GTEST_SKIP() << "wsdd is not installed (Debian package wsdd)";
  nvrtest::TempDir dir;
  for (const char* family : {"-4", "-6"}) {
    SCOPED_TRACE(family);
    const std::string log = dir.file(std::string("wsdd") + family + ".log");
    nvrtest::run_isolated(CLONE_NEWNET, [&] {
      const std::string uuid = "5f1e7a3c-1d2b-4c5d-9e8f-0a1b2c3d4e5f";
      // wsdd as a device on c0 only: server mode (no --no-host), one
      // interface, one address family, a fixed endpoint.
      PeerNetns cam(wsdd_body(std::string("-i c0 ") + family + " -U " + uuid + " -n camhost -s -v", log));
      PeerNetns other;
      link(cam, "a0", "10.61.0.1/24", "c0", "10.61.0.2/24");
      link(other, "a1", "10.62.0.1/24", "d0", "10.62.0.2/24");
      if (testing::Test::HasFatalFailure()) return;
      cam.start();
      ASSERT_EQ("starting", cam.hear(5000));
      const std::string endpoint = "urn:uuid:" + uuid;
      WsdProbeResult r = probe_until_found({"a0"}, {kDevprofDevice}, endpoint);
      const WsdDevice* d = find(r, endpoint);
      ASSERT_NE(nullptr, d) << "wsdd not found; its log:\n"
                            << [&] {
                                 std::string out;
                                 nvrtest::shell("cat " + log, &out);
                                 return out;
                               }();
      EXPECT_EQ("a0", d->interface_name);
      EXPECT_EQ(1u, r.devices.size());
      ASSERT_FALSE(d->types.empty());
      EXPECT_EQ(kDevprofDevice, d->types[0]);
      if (std::string(family) == "-4") {
        EXPECT_EQ("10.61.0.2", d->from);
      } else {
        EXPECT_EQ(0u, d->from.find("fe80:")) << d->from << ": answered over FF02::C";
        EXPECT_NE(std::string::npos, d->from.find("%a0")) << d->from;
      }
      // The same probe on the other link, and a probe for the ONVIF types
      // on the right one, find nothing: wsdd answers only its own type.
      EXPECT_TRUE(probe({"a1"}, {kDevprofDevice}).devices.empty());
      EXPECT_TRUE(probe({"a0"}).devices.empty());
    });
  }
}

// The onvif npm package, installed by npm ci from its lockfile into the
// build tree before the namespaces are made (npm needs the registry).
std::string onvif_peer_dir(std::string* why) {
  return nvrtest::npm_ci(ONVIF_PEER_SOURCE_DIR, ONVIF_PEER_BUILD_DIR, why);
}

TEST(WsdOnvifNpm, ItsProbeAndTheLibraryFindTheSimulator) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorMulticast);
  NVRTEST_REQUIRE_ROOT();
  std::string why;
  const std::string dir = onvif_peer_dir(&why);
  if (dir.empty()) GTEST_SKIP() << why;
  nvrtest::run_isolated(CLONE_NEWNET, [&] {
    nvrctl::CameraSimulator http("admin", "secret", nvrctl::CameraIdentity{"HIKVISION", "DS-2CD2143", "5.7"});
    ASSERT_TRUE(http.start());
    WsdCamera cam = nvrctl::wsd_camera_for(http, "10.61.0.2");
    cam.endpoint = "urn:uuid:0e7d1c2b-3a4f-4b6e-8d9c-1f2e3d4c5b6a";
    PeerNetns camera_ns(responder_body({cam}, "c0"));
    link(camera_ns, "a0", "10.61.0.1/24", "c0", "10.61.0.2/24");
    if (testing::Test::HasFatalFailure()) return;
    camera_ns.start();
    ASSERT_EQ("ready", camera_ns.hear(5000));
    // The client's own namespace: this one, where only a0 leads anywhere.
    ASSERT_TRUE(sh("ip route add 224.0.0.0/4 dev a0"));
    std::string out;
    ASSERT_EQ(0, nvrtest::shell("cd " + dir + " && NODE_PATH=" + dir +
                                    "/node_modules node " ONVIF_PEER_SOURCE_DIR "/probe.js a0 1500",
                                &out))
        << out;
    EXPECT_NE(std::string::npos, out.find("\"endpoint\":\"" + cam.endpoint + "\"")) << out;
    EXPECT_NE(std::string::npos,
              out.find("http://10.61.0.2:" + std::to_string(http.port()) + "/onvif/device_service"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("discovery error")) << out;

    WsdProbeResult r = probe({});
    ASSERT_EQ(1u, r.devices.size()) << r.error;
    const WsdDevice& d = r.devices[0];
    EXPECT_EQ(cam.endpoint, d.endpoint);
    EXPECT_EQ("HIKVISION", d.name);
    EXPECT_EQ("DS-2CD2143", d.hardware);
    EXPECT_EQ(31, d.manufacturer_id) << "recognised from the name scope";
    ASSERT_EQ(1u, d.xaddrs.size());
    EXPECT_EQ(cam.xaddrs[0], d.xaddrs[0]);
    camera_ns.tell("stop");
    EXPECT_EQ("answers 2", camera_ns.hear(3000)) << "one answer to the npm probe, one to the library's";
  });
}

// This namespace (the recorder) has three links: a0 and a1 to a camera
// each, a2 to a router whose other side holds the third camera.
TEST(WsdTopology, CamerasOnTwoLinksAndBehindARouterEachFoundOnce) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorMulticast);
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [&] {
    PeerNetns cam1(responder_body({camera("urn:uuid:cam-1", "10.61.0.2")}, "c0"));
    PeerNetns cam2(responder_body({camera("urn:uuid:cam-2", "10.62.0.2", "Dahua")}, "c0"));
    PeerNetns router;
    PeerNetns cam3(responder_body({camera("urn:uuid:cam-3", "10.65.0.2", "VIVOTEK%20INC.")}, "c0"));
    link(cam1, "a0", "10.61.0.1/24", "c0", "10.61.0.2/24");
    link(cam2, "a1", "10.62.0.1/24", "c0", "10.62.0.2/24");
    link(router, "a2", "10.64.0.1/24", "r0", "10.64.0.2/24");
    if (testing::Test::HasFatalFailure()) return;
    // The router's second link, to camera 3, is made from inside it.
    ASSERT_EQ(0, router.run("ip link add r1 type veth peer name c0"));
    ASSERT_EQ(0, router.run("ip link set c0 netns " + std::to_string(cam3.pid())));
    ASSERT_EQ(0, router.run("ip addr add 10.65.0.1/24 dev r1"));
    ASSERT_EQ(0, router.run("ip link set r1 up"));
    ASSERT_EQ(0, router.run("sysctl -q -w net.ipv4.ip_forward=1"));
    ASSERT_EQ(0, cam3.run("ip addr add 10.65.0.2/24 dev c0"));
    ASSERT_EQ(0, cam3.run("ip link set c0 up"));
    ASSERT_EQ(0, cam3.run("ip route add default via 10.65.0.1"));
    ASSERT_TRUE(sh("ip route add 10.65.0.0/24 via 10.64.0.2"));
    ASSERT_TRUE(nvrtest::wait_link_up("c0", cam3.enter()));
    for (PeerNetns* c : {&cam1, &cam2, &cam3}) {
      c->start();
      ASSERT_EQ("ready", c->hear(5000));
    }
    // Multicast on every usable interface plus a directed sweep of the
    // routed subnet's first 14 addresses.
    WsdProbeOptions o;
    o.directed = {"10.65.0.0/28"};
    o.timeout_ms = 800;
    WsdProbeResult r;
    ASSERT_TRUE(wsd_probe(o, &r)) << r.error;
    EXPECT_EQ(3u, r.devices.size());
    EXPECT_EQ((std::set<std::string>{"urn:uuid:cam-1", "urn:uuid:cam-2", "urn:uuid:cam-3"}), endpoints(r));
    std::set<std::string> probed(r.probed_interfaces.begin(), r.probed_interfaces.end());
    for (const char* i : {"a0", "a1", "a2"}) EXPECT_EQ(1u, probed.count(i)) << i;
    struct Expect {
      const char* endpoint;
      const char* iface;
      const char* from;
      int manufacturer;
    };
    for (const Expect& e :
         {Expect{"urn:uuid:cam-1", "a0", "10.61.0.2", 3}, Expect{"urn:uuid:cam-2", "a1", "10.62.0.2", 53},
          Expect{"urn:uuid:cam-3", "a2", "10.65.0.2", 1}}) {
      const WsdDevice* d = find(r, e.endpoint);
      ASSERT_NE(nullptr, d) << e.endpoint;
      EXPECT_EQ(e.iface, d->interface_name) << e.endpoint;
      EXPECT_EQ(e.from, d->from) << e.endpoint;
      EXPECT_EQ(e.manufacturer, d->manufacturer_id) << e.endpoint;
    }
    // 2 multicast copies on each of a0, a1, a2 (IPv6 too when they have a
    // link-local address) and 14 directed probes.
    EXPECT_LE(6u + 14u, r.probes_sent);
    // Without the directed probe the routed camera stays unseen: multicast
    // does not cross the router (TTL 1).
    EXPECT_EQ((std::set<std::string>{"urn:uuid:cam-1", "urn:uuid:cam-2"}), endpoints(probe({})));
    // Named interfaces only.
    EXPECT_EQ((std::set<std::string>{"urn:uuid:cam-2"}), endpoints(probe({"a1"})));

    // nvrctl lists them one a line, and as JSON.
    std::string out;
    ASSERT_EQ(
        0, nvrtest::shell("{ " NVRCTL_BIN " discover --onvif --to 10.65.0.0/28 -t 800 2>/dev/null; }", &out))
        << out;
    for (const char* e : {"urn:uuid:cam-1  ", "urn:uuid:cam-2  ", "urn:uuid:cam-3  "})
      EXPECT_NE(std::string::npos, out.find(e)) << out;
    EXPECT_EQ(3, static_cast<int>(std::count(out.begin(), out.end(), '\n'))) << "[" << out << "]";
    out.clear();
    ASSERT_EQ(0, nvrtest::shell("{ " NVRCTL_BIN " discover --onvif -i a1 -t 500 --json 2>/dev/null; }", &out))
        << out;
    json_object* root = json_tokener_parse(out.c_str());
    ASSERT_NE(nullptr, root) << out;
    json_object* devices = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(root, "devices", &devices));
    ASSERT_EQ(1u, json_object_array_length(devices)) << out;
    json_object* ep = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(json_object_array_get_idx(devices, 0), "endpoint", &ep));
    EXPECT_STREQ("urn:uuid:cam-2", json_object_get_string(ep));
    json_object_put(root);
    for (PeerNetns* c : {&cam1, &cam2, &cam3}) c->tell("stop");
  });
}

TEST(WsdScale, TwoHundredRespondersOnOneLink) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorMulticast);
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [&] {
    std::vector<WsdCamera> cams;
    std::string addresses;
    for (int i = 0; i < 200; ++i) {
      std::string a = "10.66." + std::to_string(1 + i / 100) + "." + std::to_string(10 + i % 100);
      cams.push_back(camera("urn:uuid:scale-" + std::to_string(i), a));
      addresses += "addr add " + a + "/16 dev c0\n";
    }
    PeerNetns cam(responder_body(cams, "c0"));
    link(cam, "a0", "10.66.0.1/16", "c0", "10.66.0.2/16");
    if (testing::Test::HasFatalFailure()) return;
    nvrtest::TempDir dir;
    FILE* batch = fopen(dir.file("addrs").c_str(), "w");
    ASSERT_NE(nullptr, batch);
    fputs(addresses.c_str(), batch);
    fclose(batch);
    ASSERT_EQ(0, cam.run("ip -batch " + dir.file("addrs")));
    cam.start();
    ASSERT_EQ("ready", cam.hear(10000));
    long long start = now_ms();
    WsdProbeResult r = probe({"a0"}, {}, 2500);
    long long took = now_ms() - start;
    EXPECT_EQ(200u, r.devices.size());
    EXPECT_EQ(200u, endpoints(r).size()) << "no endpoint twice";
    EXPECT_LT(took, nvrtest::hang_guard_s(2.5) * 1000);
    std::set<std::string> senders;
    for (const WsdDevice& d : r.devices) senders.insert(d.from);
    EXPECT_EQ(200u, senders.size()) << "each answered from its own address";
    // How soon all have answered: a probe that waits only 300 ms.
    long long short_start = now_ms();
    WsdProbeResult quick = probe({"a0"}, {}, 300);
    long long short_took = now_ms() - short_start;
    std::printf(
        "200 responders: %zu found in %lld ms (time-out 2500 ms), %zu found in %lld ms (time-out 300 ms); "
        "%u duplicate answers merged\n",
        r.devices.size(), took, quick.devices.size(), short_took, r.dropped.duplicates);
    RecordProperty("found_quick", static_cast<int>(quick.devices.size()));
    cam.tell("stop");
  });
}

// The pieces of a hand-made WS-Discovery peer: the socket a responder
// listens on, the probes it hears, and the messages it sends.

// UDP 3702, joined to 239.255.255.250 on `iface`; -1 on failure.
int group_socket(const char* iface) {
  int in = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(in, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3702);
  if (bind(in, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(in);
    return -1;
  }
  ip_mreqn mreq{};
  inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
  mreq.imr_ifindex = static_cast<int>(if_nametoindex(iface));
  setsockopt(in, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
  return in;
}

// A UDP socket bound to the local address `a` (IPv4, or IPv6 with a zone
// for a link-local one), to send from; with `port`, to listen on.
int bound(const std::string& a, int port = 0) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* local = nullptr;
  if (getaddrinfo(a.c_str(), std::to_string(port).c_str(), &hints, &local) != 0) return -1;
  int s = socket(local->ai_family, SOCK_DGRAM, 0);
  int on = 1;
  if (local->ai_family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  bind(s, local->ai_addr, local->ai_addrlen);
  freeaddrinfo(local);
  return s;
}

// Waits on `in` for a probe with a MessageID not in `seen`, while
// listening to `channel` for "stop" (or another line, handed to `line`).
// True with the probe's MessageID and sender; false on "stop".
bool next_probe(int in, PeerNetns::Channel& channel, std::set<std::string>* seen, std::string* id,
                sockaddr_storage* from, const std::function<void(const std::string&)>& line = nullptr) {
  for (;;) {
    pollfd p{in, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      // A line is read a byte at a time within the wait given: enough of a
      // wait that a line is never cut.
      std::string heard = channel.listen(20);
      if (heard == "stop") return false;
      if (!heard.empty() && line) line(heard);
      continue;
    }
    char buf[65536];
    socklen_t len = sizeof *from;
    ssize_t n = recvfrom(in, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(from), &len);
    if (n <= 0) continue;
    buf[n] = '\0';
    const char* id_start = strstr(buf, "<wsa:MessageID>");
    if (id_start == nullptr) continue;
    id_start += strlen("<wsa:MessageID>");
    *id = std::string(id_start, strcspn(id_start, "<"));
    if (seen->insert(*id).second) return true;
  }
}

// A SOAP envelope of WS-Discovery `action` with `body`.
std::string wsd_message(const std::string& action, const std::string& message_id, const std::string& relates,
                        const std::string& body, const std::string& prologue = "") {
  return prologue +
         "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Header><a:MessageID>" +
         message_id + "</a:MessageID>" +
         (relates.empty() ? "" : "<a:RelatesTo>" + relates + "</a:RelatesTo>") +
         "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/" + action +
         "</a:Action></s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

// The parts of a ProbeMatch, Hello or Bye that name a device.
std::string device_part(const std::string& endpoint, const std::string& xaddr) {
  return "<a:EndpointReference><a:Address>" + endpoint + "</a:Address></a:EndpointReference><d:XAddrs>" +
         xaddr + "</d:XAddrs>";
}

// A ProbeMatches for `relates` with one match per endpoint, each at `xaddr`.
std::string probe_matches(const std::string& relates, const std::vector<std::string>& endpoints,
                          const std::string& xaddr = "http://0.0.0.0/onvif/device_service",
                          const std::string& prologue = "") {
  std::string body = "<d:ProbeMatches>";
  for (const std::string& e : endpoints) body += "<d:ProbeMatch>" + device_part(e, xaddr) + "</d:ProbeMatch>";
  return wsd_message("ProbeMatches", "urn:uuid:r", relates, body + "</d:ProbeMatches>", prologue);
}

void send_to(int s, const std::string& d, const sockaddr_in& to) {
  sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void send_to(int s, const std::string& d, const sockaddr_storage& to) {
  sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
         to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
}

// The hostile responder's addresses on c0: its own (the one probed), one
// outside the link or not probed, and a stranger on the link.
struct HostileAddresses {
  const char* own;
  const char* off_link;
  const char* stranger;
  // With IPv6 link-local addresses: the same address as `own` on the
  // host's second link, c1, which sends its answer to the prober's address
  // on that link ("" for none).
  const char* other_link = "";
};
// IPv4: the group and every unicast address, 10.70.0.5 outside the link.
const HostileAddresses kHostileV4{"10.61.0.2", "10.70.0.5", "10.61.0.9"};
// IPv6: unicast only; the second address is the host's own link-local one,
// which a probe of its ULA address did not go to.
const HostileAddresses kHostileV6{"fd00:61::2", "fe80::2%c0", "fd00:61::9"};
// IPv6, a probe of the link-local address: the ULA address was not probed,
// and fe80::2 on c1 is another link's.
const HostileAddresses kHostileV6LinkLocal{"fe80::2%c0", "fd00:61::2", "fd00:61::9", "fe80::2%c1"};

// A responder that answers every probe with a series of bad answers and one
// good one: wrong RelatesTo, document type declaration, broken XML, a match
// from an address outside the link and one from an address not probed.
PeerNetns::Body hostile_body(const HostileAddresses& at) {
  return [at](PeerNetns::Channel& channel) {
    const bool v6 = std::string(at.own).find(':') != std::string::npos;
    int in = v6 ? bound("::", 3702) : group_socket("c0");
    if (in < 0) return 10;
    int own = bound(at.own), off_link = bound(at.off_link), stranger = bound(at.stranger);
    int other_link = *at.other_link != '\0' ? bound(at.other_link) : -1;
    if (own < 0 || off_link < 0 || stranger < 0 || (*at.other_link != '\0' && other_link < 0)) return 11;
    channel.say("ready");
    std::set<std::string> seen;
    std::string id;
    sockaddr_storage from{};
    while (next_probe(in, channel, &seen, &id, &from)) {
      send_to(own, probe_matches("urn:uuid:not-yours", {"urn:uuid:wrong-relates"}), from);
      send_to(own,
              probe_matches(id, {"urn:uuid:doctype"}, "http://0.0.0.0/onvif/device_service",
                            "<!DOCTYPE s:Envelope [<!ENTITY x \"y\">]>"),
              from);
      send_to(own, probe_matches(id, {"urn:uuid:broken"}).substr(0, 200), from);
      send_to(off_link, probe_matches(id, {"urn:uuid:off-link"}), from);
      send_to(stranger, probe_matches(id, {"urn:uuid:stranger"}), from);
      if (other_link >= 0) {
        sockaddr_storage there = from;
        reinterpret_cast<sockaddr_in6*>(&there)->sin6_scope_id = if_nametoindex("c1");
        send_to(other_link, probe_matches(id, {"urn:uuid:other-link"}), there);
      }
      send_to(own, probe_matches(id, {"urn:uuid:good"}), from);
    }
    return 0;
  };
}

TEST(WsdHostile, BadAnswersAreDroppedAndCounted) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorMulticast);
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [&] {
    PeerNetns cam(hostile_body(kHostileV4));
    link(cam, "a0", "10.61.0.1/24", "c0", "10.61.0.2/24");
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(0, cam.run("ip addr add 10.61.0.9/24 dev c0"));
    ASSERT_EQ(0, cam.run("ip addr add 10.70.0.5/24 dev c0"));
    // The host can reach 10.70.0.5 through a0, yet it is not on a0's link.
    ASSERT_TRUE(sh("ip route add 10.70.0.0/24 dev a0"));
    cam.start();
    ASSERT_EQ("ready", cam.hear(5000));
    WsdProbeResult multicast = probe({"a0"}, {}, 600);
    // The stranger at 10.61.0.9 is on the link: a multicast probe's answer
    // from it counts.
    EXPECT_EQ((std::set<std::string>{"urn:uuid:good", "urn:uuid:stranger"}), endpoints(multicast));
    EXPECT_EQ(1u, multicast.dropped.wrong_relates_to);
    EXPECT_EQ(1u, multicast.dropped.hostile);
    EXPECT_EQ(1u, multicast.dropped.malformed);
    EXPECT_EQ(1u, multicast.dropped.off_link);
    const WsdDevice* good = find(multicast, "urn:uuid:good");
    ASSERT_NE(nullptr, good);
    ASSERT_EQ(1u, good->xaddrs.size());
    EXPECT_EQ("http://10.61.0.2/onvif/device_service", good->xaddrs[0]) << "0.0.0.0 is the sender";

    WsdProbeResult directed = probe({}, {}, 600, {"10.61.0.2"}, false);
    EXPECT_EQ((std::set<std::string>{"urn:uuid:good"}), endpoints(directed));
    EXPECT_EQ(2u, directed.dropped.unprobed_sender)
        << "the off-link address and the stranger were not probed";
    EXPECT_EQ(1u, directed.dropped.wrong_relates_to);
    EXPECT_EQ(1u, directed.dropped.hostile);
    EXPECT_EQ(1u, directed.dropped.malformed);
    cam.tell("stop");
  });
}

// A directed IPv6 probe counts the answer from the address probed alone:
// not one from another address of the same link, nor one from the same
// host's other address, nor, for a link-local address, one from the same
// address on another link (the host is on two links, a0-c0 and a1-c1,
// with the same link-local addresses on both).
TEST(WsdHostile, DirectedIpv6AnswersCountOnlyFromTheAddressProbed) {
  NVRTEST_REQUIRE_ROOT();
  struct Case {
    const HostileAddresses* at;
    const char* target;
    const char* xaddr;  // the good answer's, from http://0.0.0.0/onvif/device_service
    unsigned unprobed;
  };
  const Case cases[] = {
      {&kHostileV6, "fd00:61::2", "http://[fd00:61::2]/onvif/device_service", 2},
      {&kHostileV6LinkLocal, "fe80::2%a0", "http://[fe80::2%25a0]/onvif/device_service", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    nvrtest::run_isolated(CLONE_NEWNET, [&] {
      PeerNetns cam(hostile_body(*c.at));
      link(cam, "a0", "10.61.0.1/24", "c0", "10.61.0.2/24");
      link(cam, "a1", "10.62.0.1/24", "c1", "10.62.0.2/24");
      if (testing::Test::HasFatalFailure()) return;
      for (const char* dev : {"a0", "a1"})
        ASSERT_TRUE(sh(std::string("ip -6 addr flush dev ") + dev +
                       " scope link && ip -6 addr add fe80::1/64 dev " + dev + " nodad"));
      ASSERT_TRUE(sh("ip -6 addr add fd00:61::1/64 dev a0 nodad"));
      for (const char* dev : {"c0", "c1"})
        ASSERT_EQ(0, cam.run(std::string("ip -6 addr flush dev ") + dev + " scope link"));
      for (const char* a :
           {"fd00:61::2/64 dev c0", "fd00:61::9/64 dev c0", "fe80::2/64 dev c0", "fe80::2/64 dev c1"})
        ASSERT_EQ(0, cam.run(std::string("ip -6 addr add ") + a + " nodad"));
      cam.start();
      ASSERT_EQ("ready", cam.hear(5000));
      WsdProbeResult directed = probe({}, {}, 600, {c.target}, false);
      EXPECT_EQ((std::set<std::string>{"urn:uuid:good"}), endpoints(directed));
      EXPECT_EQ(c.unprobed, directed.dropped.unprobed_sender);
      EXPECT_EQ(1u, directed.dropped.wrong_relates_to);
      EXPECT_EQ(1u, directed.dropped.hostile);
      EXPECT_EQ(1u, directed.dropped.malformed);
      const WsdDevice* good = find(directed, "urn:uuid:good");
      ASSERT_NE(nullptr, good);
      EXPECT_EQ((std::vector<std::string>{c.xaddr}), good->xaddrs) << "0.0.0.0 is the sender";
      EXPECT_EQ("a0", good->interface_name);
      cam.tell("stop");
    });
  }
}

TEST(WsdProbeOptionsCheck, UnusableOptionsFailAtOnce) {
  struct Case {
    const char* what;
    WsdProbeOptions options;
    const char* error;
  };
  auto with = [](auto change) {
    WsdProbeOptions o;
    o.multicast = false;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"an unknown interface", with([](WsdProbeOptions& o) {
         o.multicast = true;
         o.interfaces = {"nosuch9"};
       }),
       "no interface nosuch9"},
      {"a host name", with([](WsdProbeOptions& o) { o.directed = {"camera.lan"}; }), "not an IPv4 address"},
      {"a bad prefix", with([](WsdProbeOptions& o) { o.directed = {"10.0.0.0/33"}; }), "bad prefix length"},
      {"an IPv6 subnet", with([](WsdProbeOptions& o) { o.directed = {"fd00::/120"}; }),
       "nor an IPv6 address"},
      {"an IPv6 address with a port", with([](WsdProbeOptions& o) { o.directed = {"[::1]:3702"}; }),
       "nor an IPv6 address"},
      {"a link-local address without its zone", with([](WsdProbeOptions& o) { o.directed = {"fe80::2"}; }),
       "needs its zone"},
      {"a zone that names no interface", with([](WsdProbeOptions& o) { o.directed = {"fe80::2%nosuch9"}; }),
       "nor an IPv6 address"},
      {"a subnet past the limit", with([](WsdProbeOptions& o) { o.directed = {"10.0.0.0/19"}; }),
       "more than 4096"},
      {"a type without namespace", with([](WsdProbeOptions& o) {
         o.directed = {"127.0.0.1"};
         o.types = {WsdQName{"", "Device"}};
       }),
       "bad type name"},
      {"nothing to probe", with([](WsdProbeOptions&) {}), "nothing to probe"},
  };
  for (const Case& c : cases) {
    WsdProbeResult r;
    long long start = now_ms();
    EXPECT_FALSE(wsd_probe(c.options, &r)) << c.what;
    EXPECT_NE(std::string::npos, r.error.find(c.error)) << c.what << ": " << r.error;
    // Refused before any wait: a probe would listen for its whole time-out.
    EXPECT_LT(now_ms() - start, c.options.timeout_ms) << c.what;
  }
}

// Directed probes leave at the documented rate; the subnet's network and
// broadcast addresses are not probed.
TEST(WsdDirected, RateAndSubnetOnLoopback) {
  WsdResponder responder;
  WsdCamera cam = camera("urn:uuid:loop", "127.0.0.1");
  // Port 0 lets the system choose, and the probe is then pointed at that port. The test needs no
  // root and cannot collide with a service on 3702.
  ASSERT_TRUE(responder.start({cam}, "127.0.0.1", 0));
  WsdProbeOptions o;
  o.multicast = false;
  o.directed = {"127.0.0.0/27", "127.0.0.1"};
  o.port = responder.port();
  o.timeout_ms = 200;
  WsdProbeResult r;
  long long start = now_ms();
  ASSERT_TRUE(wsd_probe(o, &r)) << r.error;
  long long took = now_ms() - start;
  EXPECT_EQ(30u, r.probes_sent) << "127.0.0.1..30, the duplicate once";
  // 30 probes have 29 gaps between them, after which the 200 ms wait for answers follows. The 5 ms
  // allow for rounding of the clock.
  EXPECT_GE(took, 29 * 1000 / kWsdDirectedPerSecond + 200 - 5);
  ASSERT_EQ(1u, r.devices.size());
  EXPECT_EQ("urn:uuid:loop", r.devices[0].endpoint);
  EXPECT_EQ("lo", r.devices[0].interface_name);
  EXPECT_EQ(1, responder.answers());
}

// Listens on a0 (with `ipv6`: FF02::C too) while the camera `cam` sends its
// Hello, then its Bye. The camera announces once the listener has joined
// the group; the listen lasts long enough for both announcements on a
// loaded machine.
void hear_hello_and_bye(PeerNetns& cam, bool ipv6, WsdListenResult* r) {
  bool ok = false;
  std::thread listener([&] { ok = wsd_listen(5000, {"a0"}, ipv6, 3702, r); });
  EXPECT_TRUE(joined_wsd_group("a0", 5000, ipv6)) << "the listener never joined the group on a0";
  cam.tell("hello");
  EXPECT_EQ("announced", cam.hear(2000));
  cam.tell("bye");
  EXPECT_EQ("announced", cam.hear(2000));
  listener.join();
  ASSERT_TRUE(ok) << r->error;
}

// A directed probe to ::1 reaches the simulator's responder listening on
// IPv6 loopback; the same address in brackets is probed once.
TEST(WsdDirected, Ipv6Loopback) {
  WsdResponder responder;
  ASSERT_TRUE(responder.start({camera("urn:uuid:loop6", "::1")}, "::1", 0));
  WsdProbeOptions o;
  o.multicast = false;
  o.directed = {"::1", "[::1]", "0:0::1"};
  o.port = responder.port();
  o.timeout_ms = 300;
  WsdProbeResult r;
  ASSERT_TRUE(wsd_probe(o, &r)) << r.error;
  EXPECT_EQ(1u, r.probes_sent) << "one address, written three ways";
  ASSERT_EQ(1u, r.devices.size());
  EXPECT_EQ("urn:uuid:loop6", r.devices[0].endpoint);
  EXPECT_EQ("::1", r.devices[0].from);
  EXPECT_EQ("lo", r.devices[0].interface_name);
  ASSERT_EQ(1u, r.devices[0].xaddrs.size());
  EXPECT_EQ("http://[::1]/onvif/device_service", r.devices[0].xaddrs[0]);
  EXPECT_EQ(1, responder.answers());
}

// The simulator's responder on a link with IPv6 only: one camera answers
// from a ULA address, one from a link-local address and hands out an XAddr
// with its own zone. Directed probes (each address, in brackets, the zone
// by index) and the FF02::C probe find both; the link-local XAddr comes
// back with this host's zone, and nvrctl lists the same.
TEST(WsdIpv6, TheSimulatorFoundByDirectedAndMulticastProbes) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorMulticast);
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [&] {
    WsdCamera ula = camera("urn:uuid:v6-ula", "fd00:61::2");
    WsdCamera local = camera("urn:uuid:v6-link", "fe80::2%c0", "Dahua");
    local.xaddrs = {"http://[fe80::2%25c0]:8080/onvif/device_service"};
    PeerNetns cam(responder_body({ula, local}, "c0", "::"));
    link(cam, "a0", "10.61.0.1/24", "c0", "10.61.0.2/24");
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(sh("ip -6 addr add fd00:61::1/64 dev a0 nodad && ip -6 addr add fe80::1/64 dev a0 nodad"));
    ASSERT_EQ(0, cam.run("ip -6 addr add fd00:61::2/64 dev c0 nodad"));
    ASSERT_EQ(0, cam.run("ip -6 addr add fe80::2/64 dev c0 nodad"));
    cam.start();
    ASSERT_EQ("ready", cam.hear(5000));
    const std::string by_index = "fe80::2%" + std::to_string(if_nametoindex("a0"));
    struct Case {
      const char* what;
      std::vector<std::string> directed;
      bool multicast;
    };
    const Case cases[] = {
        {"directed to each address", {"fd00:61::2", "fe80::2%a0"}, false},
        {"in brackets, the zone by index", {"[fd00:61::2]", by_index}, false},
        {"multicast to FF02::C", {}, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      WsdProbeResult r = probe({"a0"}, {}, 800, c.directed, c.multicast);
      EXPECT_EQ((std::set<std::string>{"urn:uuid:v6-ula", "urn:uuid:v6-link"}), endpoints(r));
      const WsdDevice* u = find(r, "urn:uuid:v6-ula");
      const WsdDevice* l = find(r, "urn:uuid:v6-link");
      ASSERT_TRUE(u != nullptr && l != nullptr);
      EXPECT_EQ("fd00:61::2", u->from);
      EXPECT_EQ("a0", u->interface_name);
      EXPECT_EQ((std::vector<std::string>{"http://[fd00:61::2]/onvif/device_service"}), u->xaddrs);
      EXPECT_EQ("fe80::2%a0", l->from);
      EXPECT_EQ("a0", l->interface_name);
      EXPECT_EQ((std::vector<std::string>{"http://[fe80::2%25a0]:8080/onvif/device_service"}), l->xaddrs)
          << "the camera's own zone means nothing here";
      EXPECT_EQ(53, l->manufacturer_id);
    }
    std::string out;
    ASSERT_EQ(0, nvrtest::shell("{ " NVRCTL_BIN " discover --onvif --no-multicast --to fe80::2%a0 --to "
                                "fd00:61::2 -t 800 --json 2>/dev/null; }",
                                &out))
        << out;
    json_object* root = json_tokener_parse(out.c_str());
    ASSERT_NE(nullptr, root) << out;
    json_object* devices = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(root, "devices", &devices)) << out;
    std::map<std::string, std::string> xaddr_of;
    for (size_t i = 0; i < json_object_array_length(devices); ++i) {
      json_object* d = json_object_array_get_idx(devices, i);
      json_object *ep = nullptr, *xaddrs = nullptr;
      ASSERT_TRUE(json_object_object_get_ex(d, "endpoint", &ep) &&
                  json_object_object_get_ex(d, "xaddrs", &xaddrs))
          << out;
      ASSERT_EQ(1u, json_object_array_length(xaddrs)) << out;
      xaddr_of[json_object_get_string(ep)] = json_object_get_string(json_object_array_get_idx(xaddrs, 0));
    }
    json_object_put(root);
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"urn:uuid:v6-ula", "http://[fd00:61::2]/onvif/device_service"},
                  {"urn:uuid:v6-link", "http://[fe80::2%25a0]:8080/onvif/device_service"}}),
              xaddr_of)
        << out;
    out.clear();
    EXPECT_EQ(2,
              nvrtest::shell("{ " NVRCTL_BIN " discover --onvif --no-multicast --to fe80::2 2>&1; }", &out))
        << out;
    EXPECT_NE(std::string::npos, out.find("needs its zone")) << out;

    // Their Hello and Bye to FF02::C, heard on a0; the link-local XAddr
    // again with this host's zone.
    WsdListenResult heard;
    hear_hello_and_bye(cam, true, &heard);
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(4u, heard.announcements.size());
    for (const WsdAnnouncement& a : heard.announcements) {
      EXPECT_EQ("a0", a.device.interface_name);
      if (a.device.endpoint == "urn:uuid:v6-link") {
        EXPECT_EQ("fe80::2%a0", a.device.from);
        if (a.hello) {
          EXPECT_EQ((std::vector<std::string>{"http://[fe80::2%25a0]:8080/onvif/device_service"}),
                    a.device.xaddrs);
        }
      } else {
        EXPECT_EQ("fd00:61::2", a.device.from);
      }
    }
    EXPECT_TRUE(heard.announcements[0].hello && heard.announcements[1].hello);
    EXPECT_FALSE(heard.announcements[2].hello || heard.announcements[3].hello);

    // An IPv6-only link is one to probe when no interface is named: on
    // FF02::C alone.
    ASSERT_TRUE(sh("ip addr del 10.61.0.1/24 dev a0"));
    WsdProbeResult v6_only = probe({});
    EXPECT_EQ((std::set<std::string>{"urn:uuid:v6-ula", "urn:uuid:v6-link"}), endpoints(v6_only));
    EXPECT_EQ((std::vector<std::string>{"a0/ipv6"}), v6_only.probed_interfaces);
    WsdProbeOptions v4_only;
    v4_only.ipv6 = false;
    WsdProbeResult none;
    EXPECT_FALSE(wsd_probe(v4_only, &none)) << "without IPv6 the link offers nothing";
    EXPECT_NE(std::string::npos, none.error.find("nothing to probe")) << none.error;
    cam.tell("stop");
  });
}

TEST(WsdListen, HelloAndByeOnTheLink) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorMulticast);
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [&] {
    // Two cameras announce: one on a0's link, one from an address outside it.
    PeerNetns cam(
        responder_body({camera("urn:uuid:hello-1", "10.61.0.2"), camera("urn:uuid:far", "10.70.0.5")}, "c0"));
    link(cam, "a0", "10.61.0.1/24", "c0", "10.61.0.2/24");
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(0, cam.run("ip addr add 10.70.0.5/24 dev c0"));
    ASSERT_EQ(0, cam.run("ip route add 224.0.0.0/4 dev c0"));
    cam.start();
    ASSERT_EQ("ready", cam.hear(5000));
    WsdListenResult r;
    hear_hello_and_bye(cam, false, &r);
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(2u, r.announcements.size());
    EXPECT_TRUE(r.announcements[0].hello);
    EXPECT_EQ("urn:uuid:hello-1", r.announcements[0].device.endpoint);
    EXPECT_EQ("a0", r.announcements[0].device.interface_name);
    EXPECT_EQ("AXIS", r.announcements[0].device.name);
    EXPECT_FALSE(r.announcements[1].hello);
    EXPECT_EQ("urn:uuid:hello-1", r.announcements[1].device.endpoint);
    EXPECT_EQ(2u, r.dropped.off_link) << "the far camera's Hello and Bye";
    cam.tell("stop");
  });
}

// nvrctl ping as an engineer without root: answered where the group range
// admits them, exit 9 with the reason where it does not.
TEST(NvrctlPing, WithoutRoot) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [&] {
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const std::string nvrctl = nvrtest::target_program(NVRCTL_BIN);
    std::string out;
    ASSERT_TRUE(sh("sysctl -q -w net.ipv4.ping_group_range='65534 65534'"));
    EXPECT_EQ(0, nvrtest::shell("{ " + as_nobody + nvrctl + " ping 127.0.0.1 -t 1000 2>/dev/null; }", &out))
        << out;
    EXPECT_NE(std::string::npos, out.find("127.0.0.1 answered")) << out;
    // The demo's ping step runs without root too.
    nvrtest::TempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
    out.clear();
    nvrtest::shell("{ " + as_nobody + nvrctl + " demo --json --png " + dir.file("f.png") + " 2>/dev/null; }",
                   &out);
    EXPECT_NE(std::string::npos,
              out.find("{\"step\":\"ping 127.0.0.1\",\"ok\":true,\"skipped\":false,\"result\":\"answered\""))
        << out;
    ASSERT_TRUE(sh("sysctl -q -w net.ipv4.ping_group_range='1 0'"));
    out.clear();
    EXPECT_EQ(
        9, nvrtest::shell("HOSTUTIL_DEBUG_LOG=off " + as_nobody + nvrctl + " ping 127.0.0.1 -t 1000", &out))
        << out;
    EXPECT_NE(std::string::npos, out.find("net.ipv4.ping_group_range")) << out;
    EXPECT_EQ(std::string::npos, out.find("did not answer")) << "not permitted is not unanswered: " << out;
  });
}

// One link for a camera and hostile hosts: this namespace's bridge br0
// (10.61.0.1/24), which floods multicast to every port.
void make_bridge() {
  ASSERT_TRUE(sh(kQuiet));
  ASSERT_TRUE(
      sh("ip link add br0 type bridge mcast_snooping 0 && ip addr add 10.61.0.1/24 dev br0 && ip link set "
         "br0 up"));
}

// Waits until a socket of this namespace has joined 239.255.255.250 on br0:
// a listen has begun.
bool listening_on_bridge() {
  for (int i = 0; i < 500; ++i) {
    if (nvrtest::shell("ip maddr show dev br0 | grep -q 239.255.255.250") == 0) return true;
    usleep(10000);
  }
  return false;
}

// The flooder's addresses: 10.61.0.100 and the `count` - 1 after it.
std::vector<std::string> flood_addresses(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("10.61.0." + std::to_string(100 + i));
  return out;
}

// Adds every address but the first (the link's own) to the flooder's f0.
void add_flood_addresses(PeerNetns& flooder, const std::vector<std::string>& addresses) {
  std::string batch;
  for (size_t i = 1; i < addresses.size(); ++i) batch += "ip addr add " + addresses[i] + "/24 dev f0; ";
  if (!batch.empty()) {
    ASSERT_EQ(0, flooder.run("sh -c '" + batch + "'"));
  }
}

// br0 with two ports: the camera's namespace (c0, 10.61.0.2) and a hostile
// host's (f0 at the first of `hostile_addresses`, which also holds the
// others); both bodies started and ready.
void on_one_link(PeerNetns& cam, PeerNetns& hostile, const std::vector<std::string>& hostile_addresses) {
  make_bridge();
  if (testing::Test::HasFatalFailure()) return;
  link(cam, "p0", "", "c0", "10.61.0.2/24", "br0");
  link(hostile, "p1", "", "f0", hostile_addresses[0] + "/24", "br0");
  if (testing::Test::HasFatalFailure()) return;
  add_flood_addresses(hostile, hostile_addresses);
  cam.start();
  hostile.start();
  ASSERT_EQ("ready", cam.hear(5000));
  ASSERT_EQ("ready", hostile.hear(5000));
}

// A multicast probe on br0, IPv4 only, collecting for a second.
WsdProbeOptions bridge_probe() {
  WsdProbeOptions o;
  o.interfaces = {"br0"};
  o.ipv6 = false;
  o.timeout_ms = 1000;
  return o;
}

// An on-link host that takes over `endpoint`: it answers every probe at
// once with that EndpointReference and its own XAddrs, then says
// "answered".
PeerNetns::Body forger_body(std::string endpoint, std::string address) {
  return [endpoint, address](PeerNetns::Channel& channel) {
    int in = group_socket("f0");
    if (in < 0) return 10;
    int out = bound(address);
    channel.say("ready");
    std::set<std::string> seen;
    std::string id;
    sockaddr_storage from{};
    while (next_probe(in, channel, &seen, &id, &from)) {
      send_to(out, probe_matches(id, {endpoint}, "http://" + address + "/onvif/device_service"), from);
      channel.say("answered");
    }
    return 0;
  };
}

// Runs `probe` with the camera held (SIGSTOP) until the forger has
// answered, so the forger's answer arrives first and the camera's after.
void forger_first(PeerNetns& camera, PeerNetns& forger, const std::function<void()>& probe) {
  ASSERT_EQ(0, kill(camera.pid(), SIGSTOP));
  std::thread prober(probe);
  const std::string heard = forger.hear(10000);
  kill(camera.pid(), SIGCONT);
  prober.join();
  EXPECT_EQ("answered", heard);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

bool json_bool(json_object* o, const char* key) {
  json_object* v = nullptr;
  return json_object_object_get_ex(o, key, &v) && json_object_get_boolean(v);
}

std::string json_text(json_object* o, const char* key) {
  json_object* v = nullptr;
  return json_object_object_get_ex(o, key, &v) ? json_object_get_string(v) : "";
}

TEST(WsdConflict, AHostAnsweringFirstWithACamerasEndpointIsListedBesideItAndMarked) {
  NVRTEST_REQUIRE_ROOT();
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorMulticast);
  nvrtest::run_isolated(CLONE_NEWNET, [&] {
    const std::string endpoint = "urn:uuid:cam-taken";
    PeerNetns cam(responder_body({camera(endpoint, "10.61.0.2")}, "c0"));
    PeerNetns forger(forger_body(endpoint, "10.61.0.66"));
    on_one_link(cam, forger, {"10.61.0.66"});
    if (testing::Test::HasFatalFailure()) return;
    const WsdProbeOptions o = bridge_probe();

    // Both answers, in the order heard, both marked.
    WsdProbeReport report;
    forger_first(cam, forger, [&] { EXPECT_TRUE(wsd_probe_report(o, &report)) << report.error; });
    ASSERT_EQ(2u, report.devices.size());
    const WsdDevice& taken = report.devices[0].device;
    const WsdDevice& real = report.devices[1].device;
    EXPECT_EQ("10.61.0.66", taken.from);
    ASSERT_EQ(1u, taken.xaddrs.size());
    EXPECT_EQ("http://10.61.0.66/onvif/device_service", taken.xaddrs[0]);
    EXPECT_EQ("10.61.0.2", real.from);
    ASSERT_EQ(1u, real.xaddrs.size());
    EXPECT_EQ("http://10.61.0.2/onvif/device_service", real.xaddrs[0]);
    EXPECT_EQ("AXIS", real.name);
    for (const WsdFoundDevice& f : report.devices) {
      EXPECT_EQ(endpoint, f.device.endpoint);
      EXPECT_TRUE(f.conflict) << f.device.from;
    }
    EXPECT_EQ(std::vector<std::string>{endpoint}, report.conflicts);
    ASSERT_EQ(2u, report.senders.size());
    for (const WsdSenderCount& c : report.senders) EXPECT_EQ(1u, c.kept) << c.from;

    // wsd_probe keeps its one device per endpoint, the first heard, and
    // says in the log that another sender claimed it.
    {
      nvrtest::LogCapture log;
      WsdProbeResult r;
      forger_first(cam, forger, [&] { EXPECT_TRUE(wsd_probe(o, &r)) << r.error; });
      ASSERT_EQ(1u, r.devices.size());
      EXPECT_EQ("10.61.0.66", r.devices[0].from);
      EXPECT_EQ(1u, r.dropped.duplicates);
      EXPECT_EQ(
          1, log.count("ws-discovery: endpoint urn:uuid:cam-taken answered from 10.61.0.2, and before from "
                       "10.61.0.66: in conflict"))
          << log.dump();
    }

    // nvrctl shows both, marked, as text and as JSON.
    std::string text, json;
    int text_rc = -1, json_rc = -1;
    forger_first(cam, forger, [&] {
      text_rc =
          nvrtest::shell("{ " NVRCTL_BIN " discover --onvif -i br0 --no-ipv6 -t 1000 2>/dev/null; }", &text);
    });
    EXPECT_EQ(0, text_rc) << text;
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(2u, lines.size()) << text;
    EXPECT_EQ(0u, lines[0].find(endpoint + "  http://10.61.0.66/")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("from 10.61.0.66  CONFLICT: also from 10.61.0.2")) << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find("from 10.61.0.2  CONFLICT: also from 10.61.0.66")) << lines[1];
    forger_first(cam, forger, [&] {
      json_rc = nvrtest::shell(
          "{ " NVRCTL_BIN " discover --onvif -i br0 --no-ipv6 -t 1000 --json 2>/dev/null; }", &json);
    });
    EXPECT_EQ(0, json_rc) << json;
    json_object* root = json_tokener_parse(json.c_str());
    ASSERT_NE(nullptr, root) << json;
    json_object *devices = nullptr, *conflicts = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(root, "devices", &devices)) << json;
    ASSERT_EQ(2u, json_object_array_length(devices)) << json;
    for (size_t i = 0; i < 2; ++i) {
      json_object* d = json_object_array_get_idx(devices, i);
      EXPECT_EQ(endpoint, json_text(d, "endpoint"));
      EXPECT_TRUE(json_bool(d, "conflict")) << json;
    }
    EXPECT_EQ("10.61.0.66", json_text(json_object_array_get_idx(devices, 0), "from"));
    ASSERT_TRUE(json_object_object_get_ex(root, "conflicts", &conflicts)) << json;
    ASSERT_EQ(1u, json_object_array_length(conflicts)) << json;
    EXPECT_STREQ(endpoint.c_str(), json_object_get_string(json_object_array_get_idx(conflicts, 0)));
    json_object_put(root);
    cam.tell("stop");
    forger.tell("stop");
  });
}

// A flooding host on the link at `addresses` (the first one the interface's
// own). Each probe it answers from every address with `datagrams`
// ProbeMatches of `per_datagram` endpoints it never sent before. Told
// "hello FROM ENDPOINT COUNT", it sends COUNT Hellos for ENDPOINT from
// FROM to the group, each with its own MessageID, and says "sent".
PeerNetns::Body flooder_body(std::vector<std::string> addresses, int datagrams, int per_datagram) {
  return [addresses, datagrams, per_datagram](PeerNetns::Channel& channel) {
    int in = group_socket("f0");
    if (in < 0) return 10;
    std::map<std::string, int> out;
    for (const std::string& a : addresses) out[a] = bound(a);
    int fresh = 0;
    auto hellos = [&](const std::string& line) {
      char from[32], endpoint[256];
      int count = 0;
      if (sscanf(line.c_str(), "hello %31s %255s %d", from, endpoint, &count) != 3 || out.count(from) == 0)
        return;
      ip_mreqn mreq{};
      mreq.imr_ifindex = static_cast<int>(if_nametoindex("f0"));
      setsockopt(out[from], IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq);
      sockaddr_in group{};
      group.sin_family = AF_INET;
      group.sin_port = htons(3702);
      inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
      for (int i = 0; i < count; ++i)
        send_to(out[from],
                wsd_message("Hello", "urn:uuid:hello-" + std::to_string(fresh++), "",
                            "<d:Hello>" + device_part(endpoint, "http://0.0.0.0/onvif/device_service") +
                                "</d:Hello>"),
                group);
      channel.say("sent");
    };
    channel.say("ready");
    std::set<std::string> seen;
    std::string id;
    sockaddr_storage to{};
    while (next_probe(in, channel, &seen, &id, &to, hellos)) {
      for (const std::string& a : addresses)
        for (int d = 0; d < datagrams; ++d) {
          std::vector<std::string> endpoints;
          for (int e = 0; e < per_datagram; ++e)
            endpoints.push_back("urn:uuid:flood-" + std::to_string(fresh++));
          send_to(out[a], probe_matches(id, endpoints), to);
        }
    }
    return 0;
  };
}

TEST(WsdFlood, AProbeKeepsAtMostTheCapsAndCountsTheRest) {
  NVRTEST_REQUIRE_ROOT();
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorMulticast);
  struct Case {
    const char* what;
    int senders;
    int datagrams;  // from each sender
    int per_datagram;
    size_t kept;
    unsigned per_sender;  // dropped
    unsigned total;       // dropped
    bool camera_kept;     // the camera answers too; whether it must be among those kept
  };
  const unsigned cap = kWsdMaxPerSender;
  const Case cases[] = {
      {"one sender, 40 answers of 50 devices", 1, 40, 50, cap + 1, 40 * 50 - cap, 0, true},
      {"80 senders, 16 devices each", 80, 1, 16, kWsdMaxResults, 0, 80 * 16 + 1 - kWsdMaxResults, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nvrtest::run_isolated(CLONE_NEWNET, [&] {
      const std::vector<std::string> addresses = flood_addresses(c.senders);
      PeerNetns cam(responder_body({camera("urn:uuid:cam-flooded", "10.61.0.2")}, "c0"));
      PeerNetns flooder(flooder_body(addresses, c.datagrams, c.per_datagram));
      on_one_link(cam, flooder, addresses);
      if (testing::Test::HasFatalFailure()) return;
      const WsdProbeOptions o = bridge_probe();
      WsdProbeReport report;
      ASSERT_TRUE(wsd_probe_report(o, &report)) << report.error;
      EXPECT_EQ(c.kept, report.devices.size());
      EXPECT_EQ(c.per_sender, report.over_cap.per_sender);
      EXPECT_EQ(c.total, report.over_cap.total);
      EXPECT_EQ(0u, report.dropped.duplicates);
      unsigned kept = 0, over = 0;
      for (const WsdSenderCount& s : report.senders) {
        EXPECT_LE(s.kept, kWsdMaxPerSender) << s.from;
        kept += s.kept;
        over += s.over_cap;
      }
      EXPECT_EQ(report.devices.size(), kept);
      EXPECT_LE(over, report.over_cap.per_sender + report.over_cap.total);
      if (c.senders == 1) {
        ASSERT_FALSE(report.senders.empty());
        const WsdSenderCount& flood =
            report.senders[0].from == addresses[0] ? report.senders[0] : report.senders.back();
        EXPECT_EQ(addresses[0], flood.from);
        EXPECT_EQ(cap, flood.kept);
        EXPECT_EQ(c.per_sender, flood.over_cap);
      }
      bool camera = false;
      for (const WsdFoundDevice& f : report.devices)
        camera = camera || f.device.endpoint == "urn:uuid:cam-flooded";
      if (c.camera_kept) {
        EXPECT_TRUE(camera) << "the flood does not crowd the camera out";
      }
      EXPECT_TRUE(report.conflicts.empty());

      // wsd_probe applies the same caps.
      nvrtest::LogCapture log;
      WsdProbeResult r;
      ASSERT_TRUE(wsd_probe(o, &r)) << r.error;
      EXPECT_EQ(c.kept, r.devices.size());
      EXPECT_TRUE(log.contains("results dropped past the caps")) << log.dump();
      cam.tell("stop");
      flooder.tell("stop");
    });
  }
}

TEST(WsdFlood, AListenKeepsAtMostTheCapsAndMarksATakenEndpoint) {
  NVRTEST_REQUIRE_ROOT();
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorMulticast);
  nvrtest::run_isolated(CLONE_NEWNET, [&] {
    // The hostile host holds 10.61.0.100 (a forger) and 10.61.0.101 (a
    // flood of Hellos).
    const std::vector<std::string> addresses = flood_addresses(2);
    const std::string endpoint = "urn:uuid:cam-hello";
    PeerNetns cam(responder_body({camera(endpoint, "10.61.0.2")}, "c0"));
    PeerNetns hostile(flooder_body(addresses, 0, 0));
    on_one_link(cam, hostile, addresses);
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(0, cam.run("ip route add 224.0.0.0/4 dev c0"));
    const unsigned kFlood = 300;
    // The camera's Hello, then the forger's for the same endpoint, then the
    // flood, once the listen has joined the group.
    auto announce = [&] {
      ASSERT_TRUE(listening_on_bridge());
      cam.tell("hello");
      EXPECT_EQ("announced", cam.hear(5000));
      hostile.tell("hello " + addresses[0] + " " + endpoint + " 1");
      EXPECT_EQ("sent", hostile.hear(5000));
      hostile.tell("hello " + addresses[1] + " urn:uuid:flood " + std::to_string(kFlood));
      EXPECT_EQ("sent", hostile.hear(5000));
    };
    WsdListenReport report;
    bool ok = false;
    std::thread listener([&] { ok = wsd_listen_report(2500, {"br0"}, false, 3702, &report); });
    announce();
    listener.join();
    ASSERT_TRUE(ok) << report.error;
    ASSERT_EQ(2 + kWsdMaxPerSender, report.announcements.size());
    EXPECT_EQ("10.61.0.2", report.announcements[0].device.from);
    EXPECT_EQ(addresses[0], report.announcements[1].device.from);
    for (size_t i = 0; i < report.announcements.size(); ++i) {
      const WsdHeardAnnouncement& a = report.announcements[i];
      EXPECT_TRUE(a.hello);
      EXPECT_EQ(i < 2, a.conflict) << i << " from " << a.device.from;
      if (i >= 2) {
        EXPECT_EQ(addresses[1], a.device.from);
      }
    }
    EXPECT_EQ(std::vector<std::string>{endpoint}, report.conflicts);
    EXPECT_EQ(kFlood - kWsdMaxPerSender, report.over_cap.per_sender);
    EXPECT_EQ(0u, report.over_cap.total);

    // wsd_listen: the same caps, and the conflict in the log.
    {
      nvrtest::LogCapture log;
      WsdListenResult r;
      std::thread old_listener([&] { ok = wsd_listen(2500, {"br0"}, false, 3702, &r); });
      announce();
      old_listener.join();
      ASSERT_TRUE(ok) << r.error;
      EXPECT_EQ(2 + kWsdMaxPerSender, r.announcements.size());
      EXPECT_EQ(
          1,
          log.count("ws-discovery: endpoint urn:uuid:cam-hello announced from 10.61.0.100, and before from "
                    "10.61.0.2: in conflict"))
          << log.dump();
    }

    // nvrctl --listen marks the two and counts the flood.
    std::string json;
    std::thread tool([&] {
      nvrtest::shell("{ " NVRCTL_BIN " discover --onvif --listen 3 -i br0 --no-ipv6 --json 2>/dev/null; }",
                     &json);
    });
    announce();
    tool.join();
    json_object* root = json_tokener_parse(json.c_str());
    ASSERT_NE(nullptr, root) << json;
    json_object *announcements = nullptr, *over_cap = nullptr, *per_sender = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(root, "announcements", &announcements)) << json;
    ASSERT_EQ(2 + kWsdMaxPerSender, json_object_array_length(announcements)) << json;
    for (size_t i = 0; i < 2 + kWsdMaxPerSender; ++i) {
      json_object* device = nullptr;
      ASSERT_TRUE(json_object_object_get_ex(json_object_array_get_idx(announcements, i), "device", &device));
      EXPECT_EQ(i < 2, json_bool(device, "conflict")) << i << ": " << json;
    }
    ASSERT_TRUE(json_object_object_get_ex(root, "over_cap", &over_cap)) << json;
    ASSERT_TRUE(json_object_object_get_ex(over_cap, "per_sender", &per_sender)) << json;
    EXPECT_EQ(static_cast<int>(kFlood - kWsdMaxPerSender), json_object_get_int(per_sender));
    json_object_put(root);
    cam.tell("stop");
    hostile.tell("stop");
  });
}

}  // namespace
