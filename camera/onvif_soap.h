// The ONVIF client's SOAP layer: envelopes built and replies parsed with
// pugixml under the document bounds, elements matched by namespace URI and
// local name, faults read, service addresses parsed and rewritten. The
// readers of each call's answer (onvif_read.h) work on a parsed Envelope,
// so the fuzz harness and the tests reach them without a network. Internal.
#ifndef NVRKIT_CAMERA_ONVIF_SOAP_H
#define NVRKIT_CAMERA_ONVIF_SOAP_H

#include <cstddef>
#include <pugixml.hpp>
#include <string>

#include "nvrkit/onvif.h"

namespace nvrkit {
namespace onvif {

extern const char* const kEnvNs;            // SOAP 1.2 envelope
extern const char* const kDeviceNs;         // tds
extern const char* const kMediaNs;          // trt
extern const char* const kMedia2Ns;         // tr2
extern const char* const kEventsNs;         // tev
extern const char* const kSchemaNs;         // tt
extern const char* const kNotifyNs;         // wsnt
extern const char* const kTopicSetNs;       // wstop
extern const char* const kTopicsNs;         // tns1
extern const char* const kErrorNs;          // ter
extern const char* const kAddressingNs;     // wsa (2005/08)
extern const char* const kOldAddressingNs;  // wsa (2004/08)
extern const char* const kWsseNs;
extern const char* const kWsuNs;

/// A parsed reply. `load` refuses a document type declaration, a document
/// that is not well-formed, nesting deeper than kOnvifMaxDepth and more than
/// kOnvifMaxElements elements; an accepted one has a SOAP 1.2 Envelope with
/// a Body. An element whose prefix is declared nowhere counts as the SOAP
/// 1.2 element of its local name where that element belongs (see
/// nvrkit/onvif.h).
class Envelope {
 public:
  /// kOnvifOk, kOnvifMalformed or kOnvifReplyTooLarge.
  int load(const char* data, std::size_t size);
  pugi::xml_node body() const { return body_; }
  /// The Body's first element child (null when the Body is empty).
  pugi::xml_node answer() const;
  /// True when the Body holds a Fault; `out` gets it.
  bool fault(NvrOnvifFault* out) const;

 private:
  pugi::xml_document doc_;
  pugi::xml_node body_;
};

/// The namespace URI of the element's (or an attribute's) prefix at `node`;
/// null when the prefix is not declared.
const char* namespace_of(pugi::xml_node node, const char* qualified_name);
/// The part of a qualified name after its colon.
const char* local_name(const char* qualified_name);
/// True when `node` is the element {ns}local.
bool is(pugi::xml_node node, const char* ns, const char* local);
/// The first child element {ns}local, or a null node.
pugi::xml_node child(pugi::xml_node parent, const char* ns, const char* local);
/// The first child element named `local` in either namespace.
pugi::xml_node child(pugi::xml_node parent, const char* ns, const char* other_ns, const char* local);
/// The next sibling element {ns}local after `node`.
pugi::xml_node next(pugi::xml_node node, const char* ns, const char* local);
/// The element's character data, blanks around it trimmed, cut at
/// kOnvifMaxText bytes.
std::string text(pugi::xml_node node);
/// The value of the unqualified attribute `local` (cut at kOnvifMaxText).
std::string attribute(pugi::xml_node node, const char* local);
/// The value of the attribute {ns}local, whatever its prefix.
std::string attribute(pugi::xml_node node, const char* ns, const char* local);
/// A qualified name in element text resolved at `node` to Clark notation
/// "{uri}local"; as sent when its prefix is not declared there.
std::string clark(pugi::xml_node node, const std::string& qualified_name);
/// "true"/"1" true, anything else false.
bool boolean(const std::string& text);
/// A decimal integer, 0 when the text is not one (or out of range).
long long integer(const std::string& text);

/// Control bytes (0x00-0x1F, 0x7F) as \xHH, the whole cut at `max` bytes
/// without splitting an escape.
std::string escape_cut(const std::string& text, std::size_t max);
/// XML character escaping for element text and attribute values.
std::string xml_escape(const std::string& text);

/// The header block that carries the reference parameter `param` (an
/// element of a reply) to its endpoint: the element re-serialised by
/// pugixml (names as sent, text and attribute values escaped, comments
/// and processing instructions dropped), with a declaration on it for each
/// prefix its names use that the reply declares outside it, and
/// wsa:IsReferenceParameter="true" (2005/08) under a prefix it does not
/// use. kOnvifReplyTooLarge when the element nests deeper than `max_depth`
/// (itself 1) or its block passes `max_bytes`; `out` is then untouched.
int reference_header(pugi::xml_node param, int max_depth, std::size_t max_bytes, std::string* out);

/// A SOAP 1.2 envelope with the namespace declarations the requests use
/// (tds, trt, tr2, tev, tt, wsnt, wsa) around `header` and `body`.
std::string envelope(const std::string& header, const std::string& body);

/// The parts of an http or https URL.
struct Url {
  bool tls = false;
  std::string scheme;        // as sent, lower case
  std::string host;          // as in the URL: a name, a dotted address or "[v6%25zone]"
  std::string connect_host;  // for the connection: brackets removed, %25 decoded
  int port = 80;
  bool port_given = false;
  std::string target;  // path and query, "/" when empty
};

/// Parses an http or https URL. False for another scheme, no host, a bad
/// port or bytes that cannot go on a request line (blanks, controls).
bool parse_url(const std::string& text, Url* out);
/// The Host line's value for `url`.
std::string host_field(const Url& url);

/// `address` with its host replaced by `reached`'s when they differ (case
/// ignored), its scheme, port and path kept; logs the rewrite, naming
/// `what`. An address that is no http, https or rtsp URL is kept as it is.
NvrOnvifAddress rewrite_address(const std::string& address, const Url& reached, const char* what);

}  // namespace onvif
}  // namespace nvrkit

#endif
