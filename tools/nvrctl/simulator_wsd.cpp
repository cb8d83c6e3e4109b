#include "simulator_wsd.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <pugixml.hpp>
#include <sstream>

#include "simulator.h"
#include "simulator_xml.h"

namespace nvrctl {
namespace {

const char* const kSoap = kNsSoap;
const char* const kWsa = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
const char* const kWsd = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
const char* const kTds = kNsTds;
const char* const kDn = "http://www.onvif.org/ver10/network/wsdl";

std::string uuid_urn() {
  unsigned char b[16] = {};
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b))
    return "urn:uuid:00000000-0000-4000-8000-000000000000";
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char t[64];
  std::snprintf(t, sizeof t, "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return t;
}

std::string url_encode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The address as a URL's host: IPv6 in brackets, its zone's '%' as "%25".
std::string url_host(const std::string& address) {
  if (address.find(':') == std::string::npos) return address;
  std::string host = address;
  size_t zone = host.find('%');
  if (zone != std::string::npos) host.replace(zone, 1, "%25");
  return "[" + host + "]";
}

const auto& ns_of = xml_ns_of;
const auto& is = xml_is;
const auto& child = xml_child;

std::vector<std::string> words(pugi::xml_node node) {
  std::istringstream in(node.text().get());
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : " ") + s;
  return out;
}

std::string save(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

// A ProbeMatches (relates_to set) or Hello/Bye for `camera`.
std::string message(const WsdCamera& camera, const std::string& action, const std::string& relates_to) {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node env = doc.append_child("SOAP-ENV:Envelope");
  env.append_attribute("xmlns:SOAP-ENV") = kSoap;
  env.append_attribute("xmlns:wsa") = kWsa;
  env.append_attribute("xmlns:d") = kWsd;
  env.append_attribute("xmlns:dn") = kDn;
  env.append_attribute("xmlns:tds") = kTds;
  pugi::xml_node header = env.append_child("SOAP-ENV:Header");
  header.append_child("wsa:MessageID").text() = uuid_urn().c_str();
  if (!relates_to.empty()) header.append_child("wsa:RelatesTo").text() = relates_to.c_str();
  header.append_child("wsa:To").text() =
      relates_to.empty() ? "urn:schemas-xmlsoap-org:ws:2005:04:discovery"
                         : "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
  header.append_child("wsa:Action").text() = (std::string(kWsd) + "/" + action).c_str();
  pugi::xml_node body = env.append_child("SOAP-ENV:Body");
  pugi::xml_node item = action == "ProbeMatches"
                            ? body.append_child("d:ProbeMatches").append_child("d:ProbeMatch")
                            : body.append_child(("d:" + action).c_str());
  item.append_child("wsa:EndpointReference").append_child("wsa:Address").text() = camera.endpoint.c_str();
  if (action != "Bye") {
    item.append_child("d:Types").text() = "dn:NetworkVideoTransmitter tds:Device";
    item.append_child("d:Scopes").text() = join(camera.scopes).c_str();
    item.append_child("d:XAddrs").text() = join(camera.xaddrs).c_str();
    item.append_child("d:MetadataVersion").text() = "1";
  }
  return save(doc);
}

}  // namespace

WsdCamera wsd_camera_for(const CameraSimulator& camera, const std::string& address) {
  WsdCamera c;
  c.address = address;
  c.scopes = {"onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/Profile/Streaming",
              "onvif://www.onvif.org/name/" + url_encode(camera.identity().manufacturer),
              "onvif://www.onvif.org/hardware/" + url_encode(camera.identity().model),
              "onvif://www.onvif.org/location/country/simulated"};
  c.xaddrs = {"http://" + url_host(address) + ":" + std::to_string(camera.port()) + "/onvif/device_service"};
  return c;
}

WsdResponder::~WsdResponder() { stop(); }

bool WsdResponder::start(std::vector<WsdCamera> cameras, const std::string& listen_address, int port,
                         const std::vector<std::string>& group_ifaces) {
  cameras_ = std::move(cameras);
  group_ifaces_ = group_ifaces;
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool ok = numeric_address(listen_address, port, &addr, &len);
  const int family = ok ? addr.ss_family : AF_INET;
  listen_fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) {
    setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  } else {
    setsockopt(listen_fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  int size = 1 << 20;
  setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  ok = ok && bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
       getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  for (const std::string& iface : group_ifaces) {
    if (!ok) break;
    const unsigned index = if_nametoindex(iface.c_str());
    if (family == AF_INET6) {
      ipv6_mreq mreq{};
      inet_pton(AF_INET6, "ff02::c", &mreq.ipv6mr_multiaddr);
      mreq.ipv6mr_interface = index;
      ok = index != 0 && setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) == 0;
      continue;
    }
    ip_mreqn mreq{};
    inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
    mreq.imr_ifindex = static_cast<int>(index);
    ok = mreq.imr_ifindex != 0 &&
         setsockopt(listen_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0;
  }
  // Each camera answers from a socket bound to its own address.
  for (WsdCamera& c : cameras_) {
    if (!ok) break;
    if (c.endpoint.empty()) c.endpoint = uuid_urn();
    if (c.xaddrs.empty()) c.xaddrs = {"http://" + url_host(c.address) + "/onvif/device_service"};
    sockaddr_storage from{};
    socklen_t from_len = 0;
    ok = numeric_address(c.address, 0, &from, &from_len);
    int fd = ok ? socket(from.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
    unsigned char ttl = 1;
    int hops = 1;
    ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) == 0 &&
         (from.ss_family == AF_INET6
              ? setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0
              : setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0);
    if (fd >= 0) send_fds_.push_back(fd);
  }
  if (!ok) {
    stop();
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  running_ = true;
  thread_ = std::thread([this] { loop(); });
  return true;
}

void WsdResponder::stop() {
  if (running_.exchange(false) && thread_.joinable()) thread_.join();
  for (int fd : send_fds_) close(fd);
  send_fds_.clear();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

bool WsdResponder::announce(bool hello, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
  sockaddr_in6 to6{};
  to6.sin6_family = AF_INET6;
  to6.sin6_port = to.sin_port;
  inet_pton(AF_INET6, "ff02::c", &to6.sin6_addr);
  const unsigned index = group_ifaces_.empty() ? 0 : if_nametoindex(group_ifaces_[0].c_str());
  to6.sin6_scope_id = index;
  bool ok = true;
  for (size_t i = 0; i < cameras_.size() && i < send_fds_.size(); ++i) {
    // A camera with an IPv6 address announces to FF02::C.
    const bool v6 = cameras_[i].address.find(':') != std::string::npos;
    if (index != 0 && v6) {
      int if_index = static_cast<int>(index);
      setsockopt(send_fds_[i], IPPROTO_IPV6, IPV6_MULTICAST_IF, &if_index, sizeof if_index);
    } else if (index != 0) {
      ip_mreqn mreq{};
      mreq.imr_ifindex = static_cast<int>(index);
      setsockopt(send_fds_[i], IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq);
    }
    std::string m = message(cameras_[i], hello ? "Hello" : "Bye", "");
    const sockaddr* dest =
        v6 ? reinterpret_cast<const sockaddr*>(&to6) : reinterpret_cast<const sockaddr*>(&to);
    ok = sendto(send_fds_[i], m.data(), m.size(), 0, dest, v6 ? sizeof to6 : sizeof to) ==
             static_cast<ssize_t>(m.size()) &&
         ok;
  }
  return ok;
}

void WsdResponder::loop() {
  std::vector<char> buf(65536);
  while (running_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_storage from{};
    char control[128];
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(listen_fd_, &msg, 0);
    if (n <= 0) continue;
    sockaddr_storage dest{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        dest.ss_family = AF_INET;
        reinterpret_cast<sockaddr_in*>(&dest)->sin_addr = info.ipi_addr;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        dest.ss_family = AF_INET6;
        reinterpret_cast<sockaddr_in6*>(&dest)->sin6_addr = info.ipi6_addr;
      }
    handle(buf.data(), static_cast<size_t>(n), &from, msg.msg_namelen, dest);
  }
}

void WsdResponder::handle(const char* data, size_t len, const void* from, unsigned from_len,
                          const sockaddr_storage& dest) {
  pugi::xml_document doc;
  if (!doc.load_buffer(data, len, pugi::parse_default, pugi::encoding_utf8)) return;
  pugi::xml_node env = doc.document_element();
  if (!is(env, kSoap, "Envelope")) return;
  pugi::xml_node header = child(env, kSoap, "Header");
  pugi::xml_node probe = child(child(env, kSoap, "Body"), kWsd, "Probe");
  std::string action = child(header, kWsa, "Action").text().get();
  std::string id = child(header, kWsa, "MessageID").text().get();
  if (!probe || action != std::string(kWsd) + "/Probe" || id.empty()) return;
  ++probes_;
  if (answered_ids_.size() > 4096) answered_ids_.clear();
  if (!answered_ids_.insert(id).second) return;  // the repeat of a probe already answered
  pugi::xml_node types = child(probe, kWsd, "Types");
  for (const std::string& qname : words(types)) {
    size_t colon = qname.find(':');
    std::string prefix = colon == std::string::npos ? "" : qname.substr(0, colon);
    std::string local = qname.substr(colon == std::string::npos ? 0 : colon + 1);
    const char* uri = ns_of(types, prefix);
    bool known = uri != nullptr && ((std::strcmp(uri, kTds) == 0 && local == "Device") ||
                                    (std::strcmp(uri, kDn) == 0 && local == "NetworkVideoTransmitter"));
    if (!known) return;
  }
  const std::vector<std::string> wanted = words(child(probe, kWsd, "Scopes"));
  // A probe to the group is every camera's, one to an address only that
  // camera's.
  auto addressed_to = [&dest](const WsdCamera& c) {
    sockaddr_storage own{};
    socklen_t own_len = 0;
    if (!numeric_address(c.address, 0, &own, &own_len) || own.ss_family != dest.ss_family) return false;
    if (dest.ss_family == AF_INET) {
      const in_addr d = reinterpret_cast<const sockaddr_in*>(&dest)->sin_addr;
      in_addr group{};
      inet_pton(AF_INET, "239.255.255.250", &group);
      return d.s_addr == 0 || d.s_addr == group.s_addr ||
             d.s_addr == reinterpret_cast<const sockaddr_in*>(&own)->sin_addr.s_addr;
    }
    const in6_addr& d = reinterpret_cast<const sockaddr_in6*>(&dest)->sin6_addr;
    in6_addr group{};
    inet_pton(AF_INET6, "ff02::c", &group);
    return IN6_IS_ADDR_UNSPECIFIED(&d) || IN6_ARE_ADDR_EQUAL(&d, &group) ||
           IN6_ARE_ADDR_EQUAL(&d, &reinterpret_cast<const sockaddr_in6*>(&own)->sin6_addr);
  };
  for (size_t i = 0; i < cameras_.size(); ++i) {
    const WsdCamera& c = cameras_[i];
    if (dest.ss_family != 0 && !addressed_to(c)) continue;
    bool scopes_match = true;
    for (const std::string& w : wanted) {
      bool found = false;
      for (const std::string& s : c.scopes) found = found || s.compare(0, w.size(), w) == 0;
      scopes_match = scopes_match && found;
    }
    if (!scopes_match) continue;
    std::string reply = message(c, "ProbeMatches", id);
    if (sendto(send_fds_[i], reply.data(), reply.size(), 0, static_cast<const sockaddr*>(from), from_len) ==
        static_cast<ssize_t>(reply.size()))
      ++answers_;
  }
}

}  // namespace nvrctl
