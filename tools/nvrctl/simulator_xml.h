// The camera simulator's reading of SOAP: elements matched by namespace URI
// and local name, whatever prefix the sender chose.
#ifndef NVRCTL_SIMULATOR_XML_H
#define NVRCTL_SIMULATOR_XML_H

#include <pugixml.hpp>
#include <string>

namespace nvrctl {

/// The namespaces the simulator reads and writes.
constexpr const char* kNsSoap = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* kNsTds = "http://www.onvif.org/ver10/device/wsdl";
constexpr const char* kNsTrt = "http://www.onvif.org/ver10/media/wsdl";
constexpr const char* kNsTr2 = "http://www.onvif.org/ver20/media/wsdl";
constexpr const char* kNsTt = "http://www.onvif.org/ver10/schema";
constexpr const char* kNsTev = "http://www.onvif.org/ver10/events/wsdl";
constexpr const char* kNsWsnt = "http://docs.oasis-open.org/wsn/b-2";
constexpr const char* kNsWsa10 = "http://www.w3.org/2005/08/addressing";

/// The namespace a prefix stands for at `node` (pugixml keeps xmlns as
/// plain attributes); null when undeclared, "" for an undeclared default.
const char* xml_ns_of(pugi::xml_node node, const std::string& prefix);
/// True when `node` is the element `local` in namespace `ns`.
bool xml_is(pugi::xml_node node, const char* ns, const char* local);
/// The first child element of `parent` that is `local` in `ns`; empty when none.
pugi::xml_node xml_child(pugi::xml_node parent, const char* ns, const char* local);

}  // namespace nvrctl

#endif
