// The ONVIF client's SOAP layer.
//
// A reply is walked once after parsing, without recursion: the walk checks
// the depth and the counts, and marks every element and qualified attribute
// with the namespace its prefix stands for there (one of the namespaces the
// client reads, another one, or an undeclared prefix). Matching an element
// is then a comparison of a mark and a local name, so a document with many
// long namespace declarations costs no more to read than a plain one. The
// original names stay behind the mark, and the declarations stay in place,
// for the qualified names that fault codes and topics carry in their text.
#include "camera/onvif_soap.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/host.h"
#include "core/peer_text.h"
#include "net/address.h"

namespace nvrkit {
namespace onvif {

const char* const kEnvNs = "http://www.w3.org/2003/05/soap-envelope";
const char* const kDeviceNs = "http://www.onvif.org/ver10/device/wsdl";
const char* const kMediaNs = "http://www.onvif.org/ver10/media/wsdl";
const char* const kMedia2Ns = "http://www.onvif.org/ver20/media/wsdl";
const char* const kEventsNs = "http://www.onvif.org/ver10/events/wsdl";
const char* const kSchemaNs = "http://www.onvif.org/ver10/schema";
const char* const kNotifyNs = "http://docs.oasis-open.org/wsn/b-2";
const char* const kTopicSetNs = "http://docs.oasis-open.org/wsn/t-1";
const char* const kTopicsNs = "http://www.onvif.org/ver10/topics";
const char* const kErrorNs = "http://www.onvif.org/ver10/error";
const char* const kAddressingNs = "http://www.w3.org/2005/08/addressing";
const char* const kOldAddressingNs = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
const char* const kWsseNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
const char* const kWsuNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

namespace {

// The mark that leads every element name (and qualified attribute name)
// after the walk: kMark, then the namespace's code, then the name as sent.
constexpr char kMark = '\x01';
constexpr char kOtherNs = '\x7e';       // declared, but none the client reads
constexpr char kUndeclaredNs = '\x7f';  // the prefix is declared nowhere in scope
constexpr char kNoNs = '\x7d';          // no prefix and no default namespace

// Attributes one element may carry; a camera's envelope declares a few
// dozen namespaces on its root.
constexpr std::size_t kMaxAttributesPerElement = 256;

const char* const* known_namespaces() {
  static const char* const table[] = {kEnvNs,        kDeviceNs,        kMediaNs,    kMedia2Ns, kEventsNs,
                                      kSchemaNs,     kNotifyNs,        kTopicSetNs, kTopicsNs, kErrorNs,
                                      kAddressingNs, kOldAddressingNs, kWsseNs,     kWsuNs,    nullptr};
  return table;
}

// The code of a namespace URI: 'A' + its place in the table, or kOtherNs.
char code_of(const char* uri) {
  const char* const* t = known_namespaces();
  for (int i = 0; t[i] != nullptr; ++i)
    if (std::strcmp(t[i], uri) == 0) return static_cast<char>('A' + i);
  return kOtherNs;
}

bool marked(const char* name) { return name[0] == kMark && name[1] != '\0'; }
const char* original(const char* name) { return marked(name) ? name + 2 : name; }

// The in-scope prefix bindings of the walk: prefix -> stack of codes, with
// an undo log so that leaving an element drops what it declared.
class Bindings {
 public:
  void declare(const std::string& prefix, char code) {
    stacks_[prefix].push_back(code);
    log_.push_back(prefix);
  }
  std::size_t mark() const { return log_.size(); }
  void undo(std::size_t to) {
    while (log_.size() > to) {
      auto it = stacks_.find(log_.back());
      it->second.pop_back();
      if (it->second.empty()) stacks_.erase(it);
      log_.pop_back();
    }
  }
  char lookup(const std::string& prefix) const {
    auto it = stacks_.find(prefix);
    if (it != stacks_.end()) return it->second.back();
    if (prefix == "xml") return kOtherNs;
    return prefix.empty() ? kNoNs : kUndeclaredNs;
  }

 private:
  std::unordered_map<std::string, std::vector<char>> stacks_;
  std::vector<std::string> log_;
};

std::string prefix_of(const char* qname) {
  const char* colon = std::strchr(qname, ':');
  return colon == nullptr ? std::string() : std::string(qname, colon);
}

// Declares the element's namespace bindings, then marks its name and its
// prefixed attributes. False when it carries too many attributes.
bool mark_element(pugi::xml_node n, Bindings* b, std::size_t* attributes) {
  std::size_t count = 0;
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    if (++count > kMaxAttributesPerElement) return false;
    const char* name = a.name();
    if (std::strncmp(name, "xmlns", 5) != 0) continue;
    if (name[5] == '\0')
      b->declare(std::string(), a.value()[0] == '\0' ? kNoNs : code_of(a.value()));
    else if (name[5] == ':' && name[6] != '\0')
      b->declare(name + 6, code_of(a.value()));
  }
  *attributes += count;
  std::string marked_name(1, kMark);
  marked_name += b->lookup(prefix_of(n.name()));
  marked_name += n.name();
  n.set_name(marked_name.c_str());
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    const char* name = a.name();
    if (std::strchr(name, ':') == nullptr || std::strncmp(name, "xmlns:", 6) == 0) continue;
    std::string m(1, kMark);
    m += b->lookup(prefix_of(name));
    m += name;
    a.set_name(m.c_str());
  }
  return true;
}

// An element whose prefix is declared nowhere has no namespace that could
// disagree with SOAP's, and captured camera replies write their envelope
// as "SOAP-ENV:" without declaring it. Such an element is taken as the
// SOAP 1.2 element of its local name when that element belongs at its
// place: Envelope at the root, Header and Body under the Envelope, and
// the parts of a Fault within the Fault. A prefix declared to another URI
// is that URI's, and a payload element is matched by its URI only.
bool soap_place(pugi::xml_node n) {
  const char* local = local_name(n.name());
  const pugi::xml_node parent = n.parent();
  if (parent.type() == pugi::node_document) return std::strcmp(local, "Envelope") == 0;
  struct Place {
    const char* parent;
    const char* child;
  };
  static const Place kPlaces[] = {{"Envelope", "Header"}, {"Envelope", "Body"}, {"Body", "Fault"},
                                  {"Fault", "Code"},      {"Fault", "Reason"},  {"Fault", "Detail"},
                                  {"Code", "Value"},      {"Code", "Subcode"},  {"Subcode", "Value"},
                                  {"Subcode", "Subcode"}, {"Reason", "Text"}};
  for (const Place& p : kPlaces)
    if (std::strcmp(local, p.child) == 0 && is(parent, kEnvNs, p.parent)) return true;
  return false;
}

}  // namespace

int Envelope::load(const char* data, std::size_t size) {
  body_ = pugi::xml_node();
  // Every node pugixml makes starts at a '<' (or is the text before one),
  // and every attribute holds a '='. Counting them first keeps a document
  // of millions of tiny elements from costing tens of bytes per byte of
  // reply in the parser before the walk could refuse it.
  std::size_t opens = 0, equals = 0;
  for (std::size_t i = 0; i < size; ++i) {
    opens += data[i] == '<';
    equals += data[i] == '=';
  }
  if (opens > 2 * kOnvifMaxElements + 16 || equals > 4 * kOnvifMaxElements) return kOnvifReplyTooLarge;
  // parse_doctype keeps a document type declaration as a node, so it can
  // be refused; pugixml never expands the entities one declares.
  pugi::xml_parse_result parsed =
      doc_.load_buffer(data, size, pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
  if (!parsed) return kOnvifMalformed;
  Bindings bindings;
  // The bindings' undo mark of each open element.
  std::size_t marks[kOnvifMaxDepth];
  int depth = 0;
  std::size_t elements = 0, attributes = 0;
  pugi::xml_node n = doc_.first_child();
  while (n) {
    if (n.type() == pugi::node_doctype) return kOnvifMalformed;
    const bool element = n.type() == pugi::node_element;
    if (element) {
      if (++elements > kOnvifMaxElements || depth >= kOnvifMaxDepth) return kOnvifReplyTooLarge;
      marks[depth++] = bindings.mark();
      if (!mark_element(n, &bindings, &attributes) || attributes > kOnvifMaxElements)
        return kOnvifReplyTooLarge;
      if (n.name()[1] == kUndeclaredNs && soap_place(n)) {
        std::string name = n.name();
        name[1] = code_of(kEnvNs);
        n.set_name(name.c_str());
      }
      if (n.first_child()) {
        n = n.first_child();
        continue;
      }
    }
    // Leave every element that has no further sibling, then go on.
    if (element) {
      bindings.undo(marks[--depth]);
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (n && n.type() == pugi::node_element) {
        bindings.undo(marks[--depth]);
      }
    }
    if (n) n = n.next_sibling();
  }
  pugi::xml_node env = doc_.document_element();
  if (!is(env, kEnvNs, "Envelope")) return kOnvifMalformed;
  body_ = child(env, kEnvNs, "Body");
  return body_ ? kOnvifOk : kOnvifMalformed;
}

pugi::xml_node Envelope::answer() const {
  for (pugi::xml_node c = body_.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) return c;
  return pugi::xml_node();
}

bool Envelope::fault(NvrOnvifFault* out) const {
  pugi::xml_node f = child(body_, kEnvNs, "Fault");
  if (!f) return false;
  *out = NvrOnvifFault();
  pugi::xml_node code = child(f, kEnvNs, "Code");
  pugi::xml_node value = child(code, kEnvNs, "Value");
  out->code = escape_cut(clark(value, text(value)), kOnvifMaxFaultText);
  pugi::xml_node sub = child(code, kEnvNs, "Subcode");
  pugi::xml_node sub_value = child(sub, kEnvNs, "Value");
  out->subcode = escape_cut(clark(sub_value, text(sub_value)), kOnvifMaxFaultText);
  pugi::xml_node inner = child(child(sub, kEnvNs, "Subcode"), kEnvNs, "Value");
  out->detail_subcode = escape_cut(clark(inner, text(inner)), kOnvifMaxFaultText);
  pugi::xml_node reason = child(child(f, kEnvNs, "Reason"), kEnvNs, "Text");
  out->reason = escape_cut(text(reason), kOnvifMaxFaultText);
  return true;
}

const char* namespace_of(pugi::xml_node node, const char* qualified_name) {
  const char* name = original(qualified_name);
  const char* colon = std::strchr(name, ':');
  const std::size_t plen = colon == nullptr ? 0 : static_cast<std::size_t>(colon - name);
  if (plen == 3 && std::strncmp(name, "xml", 3) == 0) return "http://www.w3.org/XML/1998/namespace";
  for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent()) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
      const char* an = a.name();
      if (std::strncmp(an, "xmlns", 5) != 0) continue;
      if (plen == 0 ? an[5] == '\0'
                    : (an[5] == ':' && std::strncmp(an + 6, name, plen) == 0 && an[6 + plen] == '\0'))
        return a.value();
    }
  }
  return plen == 0 ? "" : nullptr;
}

const char* local_name(const char* qualified_name) {
  const char* name = original(qualified_name);
  const char* colon = std::strchr(name, ':');
  return colon == nullptr ? name : colon + 1;
}

bool is(pugi::xml_node node, const char* ns, const char* local) {
  if (node.type() != pugi::node_element) return false;
  const char* name = node.name();
  if (!marked(name)) return false;
  return name[1] == code_of(ns) && std::strcmp(local_name(name), local) == 0;
}

pugi::xml_node child(pugi::xml_node parent, const char* ns, const char* local) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (is(c, ns, local)) return c;
  return pugi::xml_node();
}

pugi::xml_node child(pugi::xml_node parent, const char* ns, const char* other_ns, const char* local) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (is(c, ns, local) || is(c, other_ns, local)) return c;
  return pugi::xml_node();
}

pugi::xml_node next(pugi::xml_node node, const char* ns, const char* local) {
  for (pugi::xml_node c = node.next_sibling(); c; c = c.next_sibling())
    if (is(c, ns, local)) return c;
  return pugi::xml_node();
}

namespace {

std::string trim_cut(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  const std::size_t e = s.find_last_not_of(" \t\r\n");
  std::string out = s.substr(b, e - b + 1);
  if (out.size() > kOnvifMaxText) out.resize(kOnvifMaxText);
  return out;
}

}  // namespace

std::string text(pugi::xml_node node) {
  std::string out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) continue;
    out.append(c.value());
    if (out.size() > 2 * kOnvifMaxText) break;  // enough to trim and cut
  }
  return trim_cut(out);
}

std::string attribute(pugi::xml_node node, const char* local) {
  std::string v = node.attribute(local).value();
  if (v.size() > kOnvifMaxText) v.resize(kOnvifMaxText);
  return v;
}

std::string attribute(pugi::xml_node node, const char* ns, const char* local) {
  const char code = code_of(ns);
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    const char* name = a.name();
    if (marked(name) && name[1] == code && std::strcmp(local_name(name), local) == 0) {
      std::string v = a.value();
      if (v.size() > kOnvifMaxText) v.resize(kOnvifMaxText);
      return v;
    }
  }
  return std::string();
}

std::string clark(pugi::xml_node node, const std::string& qualified_name) {
  if (qualified_name.empty()) return std::string();
  const std::size_t colon = qualified_name.find(':');
  if (colon == std::string::npos) return qualified_name;
  const char* uri = namespace_of(node, qualified_name.c_str());
  if (uri == nullptr) return qualified_name;
  return "{" + std::string(uri) + "}" + qualified_name.substr(colon + 1);
}

bool boolean(const std::string& t) { return t == "true" || t == "1"; }

long long integer(const std::string& t) {
  if (t.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || end == t.c_str() || *end != '\0') return 0;
  return v;
}

std::string escape_cut(const std::string& t, std::size_t max) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f) {
      if (out.size() + 4 > max) break;
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      if (out.size() + 1 > max) break;
      out += static_cast<char>(c);
    }
  }
  // Never end inside a UTF-8 sequence: drop a lead byte whose followers
  // were cut.
  if (out.size() < t.size()) {
    std::size_t i = out.size();
    std::size_t back = 0;
    while (i > 0 && back < 4 && (static_cast<unsigned char>(out[i - 1]) & 0xc0) == 0x80) --i, ++back;
    if (i > 0 && static_cast<unsigned char>(out[i - 1]) >= 0xc0) {
      const unsigned char lead = static_cast<unsigned char>(out[i - 1]);
      const std::size_t need = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : 1;
      if (back < need) out.resize(i - 1);
    }
  }
  return out;
}

std::string xml_escape(const std::string& t) {
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, std::size_t size) override {
    text.append(static_cast<const char*>(data), size);
  }
};

}  // namespace

int reference_header(pugi::xml_node param, int max_depth, std::size_t max_bytes, std::string* out) {
  // The element's own depth and size first, on the reply, so a deep or
  // huge parameter costs no copy.
  std::size_t elements = 0;
  int depth = 1;
  for (pugi::xml_node n = param; n;) {
    if (n.type() == pugi::node_element && (++elements > max_bytes / 4 || depth > max_depth))
      return kOnvifReplyTooLarge;
    if (n.type() == pugi::node_element && n.first_child()) {
      n = n.first_child();
      ++depth;
      continue;
    }
    while (n != param && !n.next_sibling()) {
      n = n.parent();
      --depth;
    }
    n = n == param ? pugi::xml_node() : n.next_sibling();
  }
  pugi::xml_document doc;
  pugi::xml_node copy = doc.append_copy(param);
  // The names as sent, and every prefix the copy uses or declares.
  std::vector<std::string> used, taken;
  bool unprefixed = false;
  auto note = [](std::vector<std::string>* v, const std::string& p) {
    for (const std::string& x : *v)
      if (x == p) return;
    v->push_back(p);
  };
  const char addressing = code_of(kAddressingNs);
  for (pugi::xml_node n = copy; n;) {
    if (n.type() == pugi::node_element) {
      n.set_name(std::string(original(n.name())).c_str());
      const std::string prefix = prefix_of(n.name());
      if (prefix.empty())
        unprefixed = true;
      else
        note(&used, prefix);
      for (pugi::xml_attribute a = n.first_attribute(); a;) {
        pugi::xml_attribute following = a.next_attribute();
        const char* name = a.name();
        // The camera's own flag on the parameter makes way for the one
        // added below.
        if (n == copy && marked(name) && name[1] == addressing &&
            std::strcmp(local_name(name), "IsReferenceParameter") == 0) {
          n.remove_attribute(a);
          a = following;
          continue;
        }
        a.set_name(std::string(original(name)).c_str());
        if (std::strncmp(a.name(), "xmlns:", 6) == 0)
          note(&taken, a.name() + 6);
        else if (std::strchr(a.name(), ':') != nullptr && std::strncmp(a.name(), "xml:", 4) != 0)
          note(&used, prefix_of(a.name()));
        a = following;
      }
      if (n.first_child()) {
        n = n.first_child();
        continue;
      }
    }
    while (n != copy && !n.next_sibling()) n = n.parent();
    n = n == copy ? pugi::xml_node() : n.next_sibling();
  }
  // Declarations from outside the element, as they stand at it; one that
  // the element makes itself is already in the copy.
  for (const std::string& prefix : used) {
    note(&taken, prefix);
    if (copy.attribute(("xmlns:" + prefix).c_str())) continue;
    const char* uri = namespace_of(param, (prefix + ":x").c_str());
    if (uri != nullptr) copy.append_attribute(("xmlns:" + prefix).c_str()) = uri;
  }
  if (unprefixed && !copy.attribute("xmlns")) {
    const char* uri = namespace_of(param, "x");
    if (uri != nullptr && uri[0] != '\0') copy.append_attribute("xmlns") = uri;
  }
  std::string flag = "wsa";
  for (int i = 0;; ++i) {
    bool clash = false;
    for (const std::string& t : taken) clash = clash || t == flag;
    if (!clash) break;
    flag = "wsa" + std::to_string(i);
  }
  copy.append_attribute(("xmlns:" + flag).c_str()) = kAddressingNs;
  copy.append_attribute((flag + ":IsReferenceParameter").c_str()) = "true";
  StringWriter w;
  copy.print(w, "", pugi::format_raw);
  if (w.text.size() > max_bytes) return kOnvifReplyTooLarge;
  *out = std::move(w.text);
  return kOnvifOk;
}

std::string envelope(const std::string& header, const std::string& body) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
      " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
      " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
      " xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\""
      " xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\""
      " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
      " xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\""
      " xmlns:wsa=\"http://www.w3.org/2005/08/addressing\">";
  if (!header.empty()) out += "<s:Header>" + header + "</s:Header>";
  out += "<s:Body>" + body + "</s:Body></s:Envelope>";
  return out;
}

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits "scheme://authority/rest" into its parts; false when it is not.
bool split_authority(const std::string& text, std::string* scheme, std::string* host, std::string* port,
                     std::string* rest, bool* port_given) {
  const std::size_t sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  *scheme = lower(text.substr(0, sep));
  const std::size_t start = sep + 3;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string::npos) end = text.size();
  std::string authority = text.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  *rest = text.substr(end);
  *port_given = false;
  port->clear();
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    *host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      *port = authority.substr(close + 2);
      *port_given = true;
    }
  } else {
    const std::size_t colon = authority.find(':');
    *host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      *port = authority.substr(colon + 1);
      *port_given = true;
    }
  }
  return !host->empty() && *host != "[]";
}

}  // namespace

bool parse_url(const std::string& text, Url* out) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return false;
  std::string port;
  Url u;
  if (!split_authority(text, &u.scheme, &u.host, &port, &u.target, &u.port_given)) return false;
  if (u.scheme == "https")
    u.tls = true;
  else if (u.scheme != "http")
    return false;
  u.port = u.tls ? 443 : 80;
  if (u.port_given) {
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      return false;
    u.port = std::atoi(port.c_str());
    if (u.port < 1 || u.port > 65535) return false;
  }
  if (u.target.empty() || u.target[0] != '/') u.target = "/" + u.target;
  const std::size_t hash = u.target.find('#');
  if (hash != std::string::npos) u.target.resize(hash);
  u.connect_host = u.host;
  if (u.host[0] == '[') {
    u.connect_host = u.host.substr(1, u.host.size() - 2);
    const std::size_t zone = u.connect_host.find("%25");
    if (zone != std::string::npos) u.connect_host.replace(zone, 3, "%");
  }
  if (!nvrkit::net::is_host_text(u.connect_host)) return false;
  *out = u;
  return true;
}

std::string host_field(const Url& url) {
  std::string h = url.host;
  if (h[0] == '[') {
    // The zone is the client's own business: it never goes on the wire.
    const std::size_t zone = h.find('%');
    if (zone != std::string::npos) h = h.substr(0, zone) + "]";
  }
  if (url.port_given && url.port != (url.tls ? 443 : 80)) h += ":" + std::to_string(url.port);
  return h;
}

NvrOnvifAddress rewrite_address(const std::string& address, const Url& reached, const char* what) {
  NvrOnvifAddress out;
  out.url = address;
  out.original = address;
  std::string scheme, host, port, rest;
  bool port_given = false;
  if (!split_authority(address, &scheme, &host, &port, &rest, &port_given)) return out;
  if (scheme != "http" && scheme != "https" && scheme != "rtsp" && scheme != "rtsps") return out;
  if (strcasecmp(host.c_str(), reached.host.c_str()) == 0) return out;
  const std::size_t sep = address.find("://") + 3;
  out.url = address.substr(0, sep) + reached.host + (port_given ? ":" + port : std::string()) + rest;
  out.rewritten = true;
  log_Console("onvif: %s address %s names another host than %s: rewritten to %s", what,
              nvrkit::peer_text(address.c_str()).c_str(), nvrkit::peer_text(reached.host.c_str()).c_str(),
              nvrkit::peer_text(out.url.c_str()).c_str());
  return out;
}

}  // namespace onvif
}  // namespace nvrkit
