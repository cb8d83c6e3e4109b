// The device service: the camera's clock, identity, services, scopes and
// network interfaces.
#include <time.h>

#include <cstring>
#include <string>

#include "camera/onvif_call.h"
#include "camera/onvif_read.h"

namespace nvrkit {
namespace onvif {

namespace {

// Most services, capability entries per service, scopes and interfaces
// kept from one reply; a camera has a dozen services and a few scopes.
constexpr std::size_t kMaxServices = 64;
constexpr std::size_t kMaxCapabilities = 256;
constexpr std::size_t kMaxScopes = 256;
constexpr std::size_t kMaxInterfaces = 64;
constexpr std::size_t kMaxAddresses = 64;

long long number(pugi::xml_node parent, const char* local) {
  return integer(text(child(parent, kSchemaNs, local)));
}

// The section's attributes and leaf elements, flattened below `path`.
// Iterative: the walk follows the element tree by parent and sibling links.
void flatten(pugi::xml_node top, std::vector<std::pair<std::string, std::string>>* out) {
  // Keys repeat the names of the elements above: cut like every text, so a
  // huge name over many leaves cannot multiply its size.
  auto add = [out](const std::string& k, const std::string& v) {
    if (out->size() < kMaxCapabilities)
      out->emplace_back(k.substr(0, kOnvifMaxText), v.substr(0, kOnvifMaxText));
  };
  for (pugi::xml_attribute a = top.first_attribute(); a; a = a.next_attribute())
    if (std::strncmp(a.name(), "xmlns", 5) != 0) add(local_name(a.name()), a.value());
  std::vector<std::string> path;
  pugi::xml_node n = top.first_child();
  while (n && out->size() < kMaxCapabilities) {
    if (n.type() == pugi::node_element) {
      const std::string local = local_name(n.name());
      if (local == "XAddr" && n.parent() == top) {
        // The section's address is the service's, not a capability.
      } else {
        std::string here;
        for (const std::string& p : path) here += p.substr(0, kOnvifMaxText) + ".";
        here += local.substr(0, kOnvifMaxText);
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
          if (std::strncmp(a.name(), "xmlns", 5) != 0) add(here + "." + local_name(a.name()), a.value());
        pugi::xml_node first = n.first_child();
        if (first && first.type() == pugi::node_element) {
          path.push_back(local);
          n = first;
          continue;
        }
        if (first) add(here, text(n));
      }
    }
    while (n && !n.next_sibling() && n.parent() != top) {
      n = n.parent();
      path.pop_back();
    }
    if (n) n = n.next_sibling();
  }
}

}  // namespace

int read_date_time(const Envelope& e, NvrOnvifDateTime* out) {
  pugi::xml_node sdt =
      child(child(e.body(), kDeviceNs, "GetSystemDateAndTimeResponse"), kDeviceNs, "SystemDateAndTime");
  pugi::xml_node utc = child(sdt, kSchemaNs, "UTCDateTime");
  if (!utc) return kOnvifMalformed;
  out->date_time_type = text(child(sdt, kSchemaNs, "DateTimeType"));
  out->time_zone = text(child(child(sdt, kSchemaNs, "TimeZone"), kSchemaNs, "TZ"));
  pugi::xml_node d = child(utc, kSchemaNs, "Date"), t = child(utc, kSchemaNs, "Time");
  struct tm tm = {};
  const long long year = number(d, "Year"), mon = number(d, "Month"), day = number(d, "Day");
  const long long hour = number(t, "Hour"), min = number(t, "Minute"), sec = number(t, "Second");
  if (year < 1970 || year > 9999 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      min < 0 || min > 59 || sec < 0 || sec > 60)
    return kOnvifMalformed;
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(mon - 1);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(min);
  tm.tm_sec = static_cast<int>(sec);
  out->camera_utc = static_cast<long long>(timegm(&tm));
  return kOnvifOk;
}

int read_device_info(const Envelope& e, NvrOnvifDeviceInfo* out) {
  pugi::xml_node r = child(e.body(), kDeviceNs, "GetDeviceInformationResponse");
  if (!r) return kOnvifMalformed;
  out->manufacturer = text(child(r, kDeviceNs, "Manufacturer"));
  out->model = text(child(r, kDeviceNs, "Model"));
  out->firmware_version = text(child(r, kDeviceNs, "FirmwareVersion"));
  out->serial_number = text(child(r, kDeviceNs, "SerialNumber"));
  out->hardware_id = text(child(r, kDeviceNs, "HardwareId"));
  return kOnvifOk;
}

int read_services(const Envelope& e, NvrOnvifServices* out) {
  pugi::xml_node r = child(e.body(), kDeviceNs, "GetServicesResponse");
  if (!r) return kOnvifMalformed;
  for (pugi::xml_node s = child(r, kDeviceNs, "Service"); s && out->services.size() < kMaxServices;
       s = next(s, kDeviceNs, "Service")) {
    NvrOnvifService svc;
    svc.ns = text(child(s, kDeviceNs, "Namespace"));
    svc.address.url = svc.address.original = text(child(s, kDeviceNs, "XAddr"));
    pugi::xml_node v = child(s, kDeviceNs, "Version");
    svc.version_major = static_cast<int>(number(v, "Major"));
    svc.version_minor = static_cast<int>(number(v, "Minor"));
    pugi::xml_node caps = child(s, kDeviceNs, "Capabilities");
    for (pugi::xml_node c = caps.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element) {
        flatten(c, &svc.capabilities);
        break;
      }
    out->services.push_back(std::move(svc));
  }
  return kOnvifOk;
}

int read_capabilities(const Envelope& e, NvrOnvifServices* out) {
  static const struct {
    const char* section;
    const char* ns;
  } kSections[] = {
      {"Device", "http://www.onvif.org/ver10/device/wsdl"},
      {"Media", "http://www.onvif.org/ver10/media/wsdl"},
      {"Events", "http://www.onvif.org/ver10/events/wsdl"},
      {"Imaging", "http://www.onvif.org/ver20/imaging/wsdl"},
      {"PTZ", "http://www.onvif.org/ver20/ptz/wsdl"},
      {"Analytics", "http://www.onvif.org/ver20/analytics/wsdl"},
      {"DeviceIO", "http://www.onvif.org/ver10/deviceIO/wsdl"},
      {"Recording", "http://www.onvif.org/ver10/recording/wsdl"},
      {"Search", "http://www.onvif.org/ver10/search/wsdl"},
      {"Replay", "http://www.onvif.org/ver10/replay/wsdl"},
  };
  pugi::xml_node caps =
      child(child(e.body(), kDeviceNs, "GetCapabilitiesResponse"), kDeviceNs, "Capabilities");
  if (!caps) return kOnvifMalformed;
  pugi::xml_node ext = child(caps, kSchemaNs, "Extension");
  for (pugi::xml_node parent : {caps, ext}) {
    for (pugi::xml_node s = parent.first_child(); s && out->services.size() < kMaxServices;
         s = s.next_sibling()) {
      if (s.type() != pugi::node_element || s == ext) continue;
      for (const auto& k : kSections) {
        if (!is(s, kSchemaNs, k.section)) continue;
        NvrOnvifService svc;
        svc.ns = k.ns;
        svc.address.url = svc.address.original = text(child(s, kSchemaNs, "XAddr"));
        flatten(s, &svc.capabilities);
        out->services.push_back(std::move(svc));
      }
    }
  }
  out->from_capabilities = true;
  return kOnvifOk;
}

int read_scopes(const Envelope& e, NvrOnvifScopes* out) {
  pugi::xml_node r = child(e.body(), kDeviceNs, "GetScopesResponse");
  if (!r) return kOnvifMalformed;
  for (pugi::xml_node s = child(r, kDeviceNs, "Scopes"); s && out->scopes.size() < kMaxScopes;
       s = next(s, kDeviceNs, "Scopes"))
    out->scopes.emplace_back(text(child(s, kSchemaNs, "ScopeItem")), text(child(s, kSchemaNs, "ScopeDef")));
  return kOnvifOk;
}

int read_network_interfaces(const Envelope& e, NvrOnvifNetworkInterfaces* out) {
  pugi::xml_node r = child(e.body(), kDeviceNs, "GetNetworkInterfacesResponse");
  if (!r) return kOnvifMalformed;
  for (pugi::xml_node n = child(r, kDeviceNs, "NetworkInterfaces");
       n && out->interfaces.size() < kMaxInterfaces; n = next(n, kDeviceNs, "NetworkInterfaces")) {
    NvrOnvifNetworkInterface i;
    i.token = attribute(n, "token");
    i.enabled = boolean(text(child(n, kSchemaNs, "Enabled")));
    pugi::xml_node info = child(n, kSchemaNs, "Info");
    i.name = text(child(info, kSchemaNs, "Name"));
    i.hw_address = text(child(info, kSchemaNs, "HwAddress"));
    i.mtu = static_cast<int>(number(info, "MTU"));
    pugi::xml_node v4 = child(n, kSchemaNs, "IPv4");
    i.ipv4_enabled = boolean(text(child(v4, kSchemaNs, "Enabled")));
    pugi::xml_node cfg = child(v4, kSchemaNs, "Config");
    i.ipv4_dhcp = boolean(text(child(cfg, kSchemaNs, "DHCP")));
    for (const char* kind : {"Manual", "FromDHCP", "LinkLocal"})
      for (pugi::xml_node a = child(cfg, kSchemaNs, kind); a && i.ipv4_addresses.size() < kMaxAddresses;
           a = next(a, kSchemaNs, kind)) {
        const std::string addr = text(child(a, kSchemaNs, "Address"));
        if (!addr.empty())
          i.ipv4_addresses.push_back(
              (addr + "/" + text(child(a, kSchemaNs, "PrefixLength"))).substr(0, kOnvifMaxText));
      }
    out->interfaces.push_back(std::move(i));
  }
  return kOnvifOk;
}

}  // namespace onvif
}  // namespace nvrkit

namespace onvif = nvrkit::onvif;

namespace {

// One device-service call whose answer a reader takes.
template <typename Out>
int device_call(NvrOnvifDevice* device, const char* op, const std::string& body,
                int (*reader)(const onvif::Envelope&, Out*), Out* out) {
  *out = Out();
  onvif::Envelope env;
  const int rc =
      onvif::soap_call(device, std::string(), std::string("http://www.onvif.org/ver10/device/wsdl/") + op,
                       body, onvif::CallOptions(), &out->call, &env);
  if (rc != kOnvifOk) return rc;
  if (reader(env, out) != kOnvifOk)
    return onvif::fail(&out->call, kOnvifMalformed, std::string("the reply holds no ") + op + "Response");
  return kOnvifOk;
}

}  // namespace

int nvrkit_onvif_get_device_information(NvrOnvifDevice* device, NvrOnvifDeviceInfo* out) {
  return device_call(device, "GetDeviceInformation", "<tds:GetDeviceInformation/>", onvif::read_device_info,
                     out);
}

int nvrkit_onvif_get_scopes(NvrOnvifDevice* device, NvrOnvifScopes* out) {
  return device_call(device, "GetScopes", "<tds:GetScopes/>", onvif::read_scopes, out);
}

int nvrkit_onvif_get_network_interfaces(NvrOnvifDevice* device, NvrOnvifNetworkInterfaces* out) {
  return device_call(device, "GetNetworkInterfaces", "<tds:GetNetworkInterfaces/>",
                     onvif::read_network_interfaces, out);
}

int nvrkit_onvif_get_services(NvrOnvifDevice* device, NvrOnvifServices* out) {
  onvif::Url reached;
  *out = NvrOnvifServices();
  if (!onvif::device_url(*device, &reached, &out->call)) return out->call.result;
  int rc =
      device_call(device, "GetServices",
                  "<tds:GetServices><tds:IncludeCapability>true</tds:IncludeCapability></tds:GetServices>",
                  onvif::read_services, out);
  // Older cameras know only GetCapabilities: they answer GetServices with a
  // fault or an HTTP error (a refusal or a lost connection is no such sign).
  if (rc == kOnvifFault || rc == kOnvifHttpStatus || rc == kOnvifMalformed)
    rc = device_call(device, "GetCapabilities",
                     "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>",
                     onvif::read_capabilities, out);
  if (rc != kOnvifOk) return rc;
  for (NvrOnvifService& s : out->services) {
    if (s.address.url.empty()) continue;
    s.address = onvif::rewrite_address(s.address.url, reached, "service");
    out->rewritten = out->rewritten || s.address.rewritten;
    std::string* slot = nullptr;
    if (s.ns == onvif::kDeviceNs)
      slot = &out->device_url;
    else if (s.ns == onvif::kMediaNs)
      slot = &out->media_url;
    else if (s.ns == onvif::kMedia2Ns)
      slot = &out->media2_url;
    else if (s.ns == onvif::kEventsNs)
      slot = &out->events_url;
    if (slot != nullptr && slot->empty()) *slot = s.address.url;
  }
  device->media_url = out->media_url;
  device->media2_url = out->media2_url;
  device->events_url = out->events_url;
  device->services_known = true;
  return kOnvifOk;
}
