#include "netdiag/wsd_message.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <pugixml.hpp>
#include <sstream>

#include "core/random.h"
#include "net/address.h"
#include "nvrkit/device_info.h"

namespace nvrkit {
namespace wsd {

const char* const kSoapNs = "http://www.w3.org/2003/05/soap-envelope";
const char* const kAddressingNs = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
const char* const kDiscoveryNs = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
const char* const kDevprofNs = "http://schemas.xmlsoap.org/ws/2006/02/devprof";
const char* const kOnvifDeviceNs = "http://www.onvif.org/ver10/device/wsdl";
const char* const kOnvifNetworkNs = "http://www.onvif.org/ver10/network/wsdl";

namespace {

const char* const kDiscoveryTo = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";

// The namespace URI that `prefix` ("" for the default namespace) stands for
// at `node`: the nearest declaration on the node or its ancestors. Null
// when undeclared.
const char* resolve_prefix(pugi::xml_node node, const std::string& prefix) {
  if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
  const std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
  for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent()) {
    pugi::xml_attribute a = n.attribute(attr.c_str());
    if (a) return a.value();
  }
  return prefix.empty() ? "" : nullptr;
}

// Splits "p:local" into prefix and local name.
void split_qname(const char* qname, std::string* prefix, std::string* local) {
  const char* colon = std::strchr(qname, ':');
  if (colon == nullptr) {
    prefix->clear();
    *local = qname;
  } else {
    prefix->assign(qname, colon);
    *local = colon + 1;
  }
}

bool is(pugi::xml_node node, const char* ns, const char* local) {
  if (node.type() != pugi::node_element) return false;
  std::string prefix, name;
  split_qname(node.name(), &prefix, &name);
  if (name != local) return false;
  const char* uri = resolve_prefix(node, prefix);
  return uri != nullptr && std::strcmp(uri, ns) == 0;
}

pugi::xml_node child(pugi::xml_node parent, const char* ns, const char* local) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (is(c, ns, local)) return c;
  return pugi::xml_node();
}

// The element's character data (every text and CDATA child), trimmed.
// False when longer than kMaxText.
bool text_of(pugi::xml_node node, std::string* out) {
  out->clear();
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) continue;
    out->append(c.value());
    if (out->size() > kMaxText * kMaxItems) return false;
  }
  size_t b = out->find_first_not_of(" \t\r\n");
  size_t e = out->find_last_not_of(" \t\r\n");
  *out = b == std::string::npos ? std::string() : out->substr(b, e - b + 1);
  return true;
}

// A whitespace-separated list; false when it has more than kMaxItems items
// or an item longer than kMaxText.
bool list_of(pugi::xml_node node, std::vector<std::string>* items) {
  items->clear();
  std::string text;
  if (!text_of(node, &text)) return false;
  std::istringstream in(text);
  std::string item;
  while (in >> item) {
    if (items->size() == kMaxItems || item.size() > kMaxText) return false;
    items->push_back(item);
  }
  return true;
}

// Parses the entry under `node` (ProbeMatch, Hello, Bye, Probe).
Drop parse_entry(pugi::xml_node node, bool need_endpoint, Entry* entry) {
  pugi::xml_node epr = child(node, kAddressingNs, "EndpointReference");
  if (epr) {
    pugi::xml_node address = child(epr, kAddressingNs, "Address");
    if (!text_of(address, &entry->endpoint)) return Drop::kHostile;
    if (entry->endpoint.size() > kMaxText) return Drop::kHostile;
  }
  if (need_endpoint && entry->endpoint.empty()) return Drop::kMalformed;
  if (pugi::xml_node types = child(node, kDiscoveryNs, "Types")) {
    std::vector<std::string> names;
    if (!list_of(types, &names)) return Drop::kHostile;
    for (const std::string& qname : names) {
      std::string prefix, local;
      split_qname(qname.c_str(), &prefix, &local);
      const char* uri = resolve_prefix(types, prefix);
      // A type whose prefix is not declared names nothing: skipped.
      if (uri == nullptr || local.empty()) continue;
      entry->types.push_back(WsdQName{uri, local});
    }
  }
  if (pugi::xml_node scopes = child(node, kDiscoveryNs, "Scopes"))
    if (!list_of(scopes, &entry->scopes)) return Drop::kHostile;
  if (pugi::xml_node xaddrs = child(node, kDiscoveryNs, "XAddrs"))
    if (!list_of(xaddrs, &entry->xaddrs)) return Drop::kHostile;
  if (pugi::xml_node version = child(node, kDiscoveryNs, "MetadataVersion")) {
    std::string text;
    if (!text_of(version, &text)) return Drop::kHostile;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (!text.empty() && *end == '\0' && errno == 0 && v <= 0xffffffffUL && text[0] != '-')
      entry->metadata_version = static_cast<unsigned>(v);
  }
  return text_size(*entry) > kMaxEntryText ? Drop::kHostile : Drop::kNone;
}

}  // namespace

std::size_t text_size(const Entry& entry) {
  std::size_t n = entry.endpoint.size();
  for (const WsdQName& t : entry.types) n += t.ns.size() + t.local.size();
  for (const std::string& s : entry.scopes) n += s.size();
  for (const std::string& x : entry.xaddrs) n += x.size();
  return n;
}

Drop parse(const char* data, std::size_t len, Message* out) {
  *out = Message();
  if (len > kWsdMaxDatagram) return Drop::kOversized;
  pugi::xml_document doc;
  // parse_doctype keeps a document type declaration as a node, so it can be
  // refused; pugixml never processes one either way. UTF-8 is forced: a
  // byte-order mark cannot switch the parser to another encoding.
  pugi::xml_parse_result parsed =
      doc.load_buffer(data, len, pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
  if (!parsed) return Drop::kMalformed;
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_doctype) return Drop::kHostile;
  pugi::xml_node envelope = doc.document_element();
  if (!is(envelope, kSoapNs, "Envelope")) return Drop::kMalformed;
  pugi::xml_node header = child(envelope, kSoapNs, "Header");
  pugi::xml_node body = child(envelope, kSoapNs, "Body");
  if (!header || !body) return Drop::kMalformed;
  std::string action;
  if (!text_of(child(header, kAddressingNs, "Action"), &action) ||
      !text_of(child(header, kAddressingNs, "MessageID"), &out->message_id) ||
      !text_of(child(header, kAddressingNs, "RelatesTo"), &out->relates_to))
    return Drop::kHostile;
  if (action.size() > kMaxText || out->message_id.size() > kMaxText || out->relates_to.size() > kMaxText)
    return Drop::kHostile;
  const std::string base = std::string(kDiscoveryNs) + "/";
  if (action.compare(0, base.size(), base) != 0) return Drop::kUnexpected;
  const std::string verb = action.substr(base.size());
  if (verb == "ProbeMatches") {
    out->kind = Kind::kProbeMatches;
    pugi::xml_node matches = child(body, kDiscoveryNs, "ProbeMatches");
    if (!matches) return Drop::kMalformed;
    std::size_t text = 0;
    for (pugi::xml_node m = matches.first_child(); m; m = m.next_sibling()) {
      if (!is(m, kDiscoveryNs, "ProbeMatch")) continue;
      if (out->entries.size() == kMaxEntries) return Drop::kHostile;
      Entry entry;
      Drop d = parse_entry(m, true, &entry);
      if (d == Drop::kHostile) return d;
      if (d != Drop::kNone) continue;
      text += text_size(entry);
      if (text > kMaxMessageText) return Drop::kHostile;
      out->entries.push_back(std::move(entry));
    }
    return Drop::kNone;
  }
  const bool hello = verb == "Hello", bye = verb == "Bye", probe = verb == "Probe";
  if (!hello && !bye && !probe) return Drop::kUnexpected;
  out->kind = hello ? Kind::kHello : bye ? Kind::kBye : Kind::kProbe;
  pugi::xml_node item = child(body, kDiscoveryNs, hello ? "Hello" : bye ? "Bye" : "Probe");
  if (!item) return Drop::kMalformed;
  Entry entry;
  Drop d = parse_entry(item, !probe, &entry);
  if (d != Drop::kNone) return d;
  out->entries.push_back(std::move(entry));
  return Drop::kNone;
}

std::string new_message_id() {
  unsigned char b[16] = {};
  fill_random(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char text[64];
  std::snprintf(text, sizeof text,
                "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string build_probe(const std::string& message_id, const std::vector<WsdQName>& types,
                        const std::vector<std::string>& scopes) {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node env = doc.append_child("soap:Envelope");
  env.append_attribute("xmlns:soap") = kSoapNs;
  env.append_attribute("xmlns:wsa") = kAddressingNs;
  env.append_attribute("xmlns:wsd") = kDiscoveryNs;
  // Some responders compare the Types text literally ("wsdp:Device"), so
  // known namespaces get their customary prefixes.
  static const std::map<std::string, std::string> customary = {
      {kOnvifDeviceNs, "tds"}, {kOnvifNetworkNs, "dn"}, {kDevprofNs, "wsdp"}};
  std::map<std::string, std::string> prefixes;
  std::string type_text;
  for (const WsdQName& t : types) {
    auto found = prefixes.find(t.ns);
    if (found == prefixes.end()) {
      auto known = customary.find(t.ns);
      std::string p = known != customary.end() ? known->second : "ns" + std::to_string(prefixes.size());
      found = prefixes.emplace(t.ns, p).first;
      env.append_attribute(("xmlns:" + p).c_str()) = t.ns.c_str();
    }
    type_text += (type_text.empty() ? "" : " ") + found->second + ":" + t.local;
  }
  pugi::xml_node header = env.append_child("soap:Header");
  header.append_child("wsa:MessageID").text() = message_id.c_str();
  header.append_child("wsa:To").text() = kDiscoveryTo;
  header.append_child("wsa:Action").text() = (std::string(kDiscoveryNs) + "/Probe").c_str();
  pugi::xml_node probe = env.append_child("soap:Body").append_child("wsd:Probe");
  if (!types.empty()) probe.append_child("wsd:Types").text() = type_text.c_str();
  if (!scopes.empty()) {
    std::string scope_text;
    for (const std::string& s : scopes) scope_text += (scope_text.empty() ? "" : " ") + s;
    probe.append_child("wsd:Scopes").text() = scope_text.c_str();
  }
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

std::string url_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

bool starts_with_nocase(const std::string& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The XAddr with a host that means "this device, wherever you found it"
// (0.0.0.0, IPv4 link-local, IPv6 link-local) replaced by `from_host`.
std::string rewrite_xaddr(const std::string& xaddr, const std::string& from_host) {
  size_t scheme = xaddr.find("://");
  if (scheme == std::string::npos || from_host.empty()) return xaddr;
  size_t host_start = scheme + 3;
  size_t host_end;
  std::string host;
  if (host_start < xaddr.size() && xaddr[host_start] == '[') {
    host_end = xaddr.find(']', host_start);
    if (host_end == std::string::npos) return xaddr;
    ++host_end;
    host = xaddr.substr(host_start + 1, host_end - host_start - 2);
  } else {
    host_end = xaddr.find_first_of(":/?#", host_start);
    if (host_end == std::string::npos) host_end = xaddr.size();
    host = xaddr.substr(host_start, host_end - host_start);
  }
  const bool replace =
      host == "0.0.0.0" || host.compare(0, 8, "169.254.") == 0 || starts_with_nocase(host, "fe80:");
  if (!replace) return xaddr;
  std::string with = from_host;
  size_t zone = with.find('%');
  if (with.find(':') != std::string::npos) {
    // In a URL the zone follows "%25", its characters other than the
    // unreserved ones percent-encoded (RFC 6874).
    if (zone != std::string::npos) {
      std::string encoded = "%25";
      for (unsigned char c : with.substr(zone + 1)) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
          encoded += static_cast<char>(c);
        } else {
          char hex[4];
          std::snprintf(hex, sizeof hex, "%%%02X", c);
          encoded += hex;
        }
      }
      with = with.substr(0, zone) + encoded;
    }
    with = "[" + with + "]";
  }
  return xaddr.substr(0, host_start) + with + xaddr.substr(host_end);
}

}  // namespace

void fill_device(const Entry& entry, const std::string& from_host, WsdDevice* device) {
  device->endpoint = entry.endpoint;
  device->types = entry.types;
  device->scopes = entry.scopes;
  device->metadata_version = entry.metadata_version;
  device->xaddrs.clear();
  for (const std::string& x : entry.xaddrs) {
    // Any device on the link answers a probe: a URL whose host falls
    // outside the host grammar would carry its bytes into a Host line.
    nvrkit::net::UrlParts url;
    if (x.find("://") != std::string::npos && !nvrkit::net::parse_url(x.c_str(), &url)) continue;
    device->xaddrs.push_back(rewrite_xaddr(x, from_host));
  }
  static const char kOnvifScope[] = "onvif://www.onvif.org/";
  for (const std::string& scope : entry.scopes) {
    if (!starts_with_nocase(scope, kOnvifScope)) continue;
    std::string rest = scope.substr(sizeof kOnvifScope - 1);
    auto take = [&](const char* key, std::string* field) {
      size_t n = std::strlen(key);
      if (field->empty() && rest.compare(0, n, key) == 0 && rest.size() > n)
        *field = url_decode(rest.substr(n));
    };
    take("name/", &device->name);
    take("hardware/", &device->hardware);
    take("location/", &device->location);
  }
  device->manufacturer_id = 0;
  device->manufacturer.clear();
  for (const std::string* candidate : {&device->name, &device->hardware}) {
    if (candidate->empty()) continue;
    CDeviceInformation info;
    info.SetManufacturerName(candidate->c_str());
    if (info.manufacturer_id != 0) {
      device->manufacturer_id = info.manufacturer_id;
      device->manufacturer = info.GetManufacturerName();
      break;
    }
  }
}

}  // namespace wsd
}  // namespace nvrkit
