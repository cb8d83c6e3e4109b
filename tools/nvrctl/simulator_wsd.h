// The camera simulator's WS-Discovery side: answers Probes as an ONVIF
// camera does (ProbeMatches from the camera's own address, to the prober),
// and sends Hello and Bye. One responder can play many cameras on one link,
// each answering from its own address.
#ifndef NVRCTL_SIMULATOR_WSD_H
#define NVRCTL_SIMULATOR_WSD_H

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nvrctl {

class CameraSimulator;

struct WsdCamera {
  std::string endpoint;             // "urn:uuid:..."; empty: a fresh one
  std::string address;              // IPv4 or IPv6 address it answers from (must be local; zone for fe80::)
  std::vector<std::string> scopes;  // ONVIF scope URIs
  std::vector<std::string> xaddrs;  // empty: http://<address>/onvif/device_service ([addr%25zone] for IPv6)
};

/// The camera that `camera` plays, as seen by WS-Discovery from `address`:
/// name/<manufacturer>, hardware/<model> and location scopes, and the XAddr
/// of its HTTP port.
WsdCamera wsd_camera_for(const CameraSimulator& camera, const std::string& address);

/// Answers a Probe when it asks for no types or only for the ONVIF types
/// tds:Device and dn:NetworkVideoTransmitter (resolved by namespace, whatever
/// prefix the prober used), and every scope asked for is a prefix of one of
/// the camera's. A probe sent to the group is answered by every camera, one
/// sent to a camera's own address by that camera alone; a repeated
/// MessageID is answered once.
class WsdResponder {
 public:
  WsdResponder() = default;
  ~WsdResponder();
  WsdResponder(const WsdResponder&) = delete;
  WsdResponder& operator=(const WsdResponder&) = delete;

  /// Listens on `listen_address`:`port` (port 0: an ephemeral one) and
  /// joins 239.255.255.250 on each interface of `group_ifaces`. An IPv6
  /// `listen_address` ("::", "fd00::2") listens for IPv6 only, joins FF02::C
  /// instead, and serves the cameras with IPv6 addresses. False on failure.
  bool start(std::vector<WsdCamera> cameras, const std::string& listen_address = "0.0.0.0", int port = 3702,
             const std::vector<std::string>& group_ifaces = {});
  void stop();
  int port() const { return port_; }
  /// Probes received, and ProbeMatches sent.
  int probes() const { return probes_.load(); }
  int answers() const { return answers_.load(); }
  /// Sends each camera's Hello (or Bye) to 239.255.255.250 (FF02::C for a
  /// camera with an IPv6 address) at `port` on the first joined interface.
  /// False when a datagram could not be sent.
  bool announce(bool hello, int port = 3702);

 private:
  void loop();
  // `dest`: the address the probe was sent to (family 0 when unknown).
  void handle(const char* data, size_t len, const void* from, unsigned from_len,
              const sockaddr_storage& dest);

  std::vector<WsdCamera> cameras_;
  std::vector<int> send_fds_;
  std::vector<std::string> group_ifaces_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<int> probes_{0}, answers_{0};
  std::set<std::string> answered_ids_;
  std::thread thread_;
};

}  // namespace nvrctl

#endif
