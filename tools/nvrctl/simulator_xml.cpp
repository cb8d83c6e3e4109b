#include "simulator_xml.h"

#include <cstring>

namespace nvrctl {

// The namespace a prefix stands for at `node` (pugixml keeps xmlns as
// plain attributes); null when undeclared.
const char* xml_ns_of(pugi::xml_node node, const std::string& prefix) {
  const std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
  for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent())
    if (pugi::xml_attribute a = n.attribute(attr.c_str())) return a.value();
  return prefix.empty() ? "" : nullptr;
}

bool xml_is(pugi::xml_node node, const char* ns, const char* local) {
  if (node.type() != pugi::node_element) return false;
  std::string qname = node.name();
  size_t colon = qname.find(':');
  std::string prefix = colon == std::string::npos ? "" : qname.substr(0, colon);
  if (qname.substr(colon == std::string::npos ? 0 : colon + 1) != local) return false;
  const char* uri = xml_ns_of(node, prefix);
  return uri != nullptr && std::strcmp(uri, ns) == 0;
}

pugi::xml_node xml_child(pugi::xml_node parent, const char* ns, const char* local) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (xml_is(c, ns, local)) return c;
  return pugi::xml_node();
}

}  // namespace nvrctl
