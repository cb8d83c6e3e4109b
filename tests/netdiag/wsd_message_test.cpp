// WS-Discovery messages: what the parser accepts, what it drops and why, and
// the probe it builds.
#include "netdiag/wsd_message.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "net/address.h"

namespace {

namespace wsd = nvrkit::wsd;

const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
    "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
    "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
    "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">";

std::string envelope(const std::string& action, const std::string& body,
                     const std::string& relates = "urn:uuid:p1") {
  return kHead + "<s:Header><a:MessageID>urn:uuid:m1</a:MessageID><a:RelatesTo>" + relates +
         "</a:RelatesTo><a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/" + action +
         "</a:Action></s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

std::string match(const std::string& endpoint, const std::string& extra = "") {
  return "<d:ProbeMatch><a:EndpointReference><a:Address>" + endpoint +
         "</a:Address></a:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types>" + extra +
         "</d:ProbeMatch>";
}

std::string matches(const std::string& inner) { return "<d:ProbeMatches>" + inner + "</d:ProbeMatches>"; }

TEST(WsdParse, AcceptsAndDrops) {
  const std::string many = [] {
    std::string m;
    for (size_t i = 0; i <= wsd::kMaxEntries; ++i) m += match("urn:uuid:" + std::to_string(i));
    return matches(m);
  }();
  std::string many_scopes = "<d:Scopes>";
  for (size_t i = 0; i <= wsd::kMaxItems; ++i)
    many_scopes += "onvif://www.onvif.org/x/" + std::to_string(i) + " ";
  many_scopes += "</d:Scopes>";
  // A prefix bound once to a 4000-byte namespace URI: each type naming it
  // carries the whole URI once resolved.
  const std::string long_ns = "<d:ProbeMatches xmlns:x=\"urn:" + std::string(3996, 'n') + "\">";
  auto long_types = [&](int matches_count, const std::string& types) {
    std::string m = long_ns;
    for (int i = 0; i < matches_count; ++i)
      m += "<d:ProbeMatch><a:EndpointReference><a:Address>urn:uuid:" + std::to_string(i) +
           "</a:Address></a:EndpointReference><d:Types>" + types + "</d:Types></d:ProbeMatch>";
    return m + "</d:ProbeMatches>";
  };
  struct Case {
    const char* what;
    std::string datagram;
    wsd::Drop drop;
    wsd::Kind kind;
    size_t entries;
  };
  const Case cases[] = {
      {"a ProbeMatches with one match", envelope("ProbeMatches", matches(match("urn:uuid:c1"))),
       wsd::Drop::kNone, wsd::Kind::kProbeMatches, 1},
      {"two matches", envelope("ProbeMatches", matches(match("urn:uuid:c1") + match("urn:uuid:c2"))),
       wsd::Drop::kNone, wsd::Kind::kProbeMatches, 2},
      {"default namespaces instead of prefixes",
       "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\"><Header>"
       "<Action xmlns=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">"
       "http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello</Action></Header><Body>"
       "<Hello xmlns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><EndpointReference "
       "xmlns=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"><Address>urn:uuid:h</Address>"
       "</EndpointReference></Hello></Body></Envelope>",
       wsd::Drop::kNone, wsd::Kind::kHello, 1},
      {"a Bye",
       envelope(
           "Bye",
           "<d:Bye><a:EndpointReference><a:Address>urn:uuid:b</a:Address></a:EndpointReference></d:Bye>"),
       wsd::Drop::kNone, wsd::Kind::kBye, 1},
      {"a match without endpoint is left out",
       envelope("ProbeMatches", matches("<d:ProbeMatch/>" + match("urn:uuid:c"))), wsd::Drop::kNone,
       wsd::Kind::kProbeMatches, 1},
      {"elements of the right name in another namespace do not count",
       envelope("ProbeMatches",
                "<x:ProbeMatches xmlns:x=\"urn:other\">" + match("urn:uuid:c") + "</x:ProbeMatches>"),
       wsd::Drop::kMalformed, wsd::Kind::kProbeMatches, 0},
      {"a SOAP 1.1 envelope",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header/><s:Body/></s:Envelope>",
       wsd::Drop::kMalformed, wsd::Kind::kOther, 0},
      {"not XML", "HTTP/1.1 200 OK\r\n\r\n", wsd::Drop::kMalformed, wsd::Kind::kOther, 0},
      {"cut short", envelope("ProbeMatches", matches(match("urn:uuid:c"))).substr(0, 300),
       wsd::Drop::kMalformed, wsd::Kind::kOther, 0},
      {"an undeclared prefix", "<q:Envelope><q:Header/><q:Body/></q:Envelope>", wsd::Drop::kMalformed,
       wsd::Kind::kOther, 0},
      {"a document type declaration (entity expansion)",
       "<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
       "\"&a;&a;&a;&a;&a;&a;\">]>" +
           envelope("ProbeMatches", matches(match("&b;"))).substr(38),
       wsd::Drop::kHostile, wsd::Kind::kOther, 0},
      {"an external entity",
       "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" +
           envelope("ProbeMatches", matches(match("&e;"))),
       wsd::Drop::kHostile, wsd::Kind::kOther, 0},
      {"more matches than any device sends", envelope("ProbeMatches", many), wsd::Drop::kHostile,
       wsd::Kind::kProbeMatches, 0},
      {"more scopes than any device sends",
       envelope("ProbeMatches", matches(match("urn:uuid:c", many_scopes))), wsd::Drop::kHostile,
       wsd::Kind::kProbeMatches, 0},
      {"three types of a long namespace", envelope("ProbeMatches", long_types(1, "x:a x:b x:c")),
       wsd::Drop::kNone, wsd::Kind::kProbeMatches, 1},
      {"five types of a long namespace: past 16 KiB in one match",
       envelope("ProbeMatches", long_types(1, "x:a x:b x:c x:d x:e")), wsd::Drop::kHostile,
       wsd::Kind::kProbeMatches, 0},
      {"five matches of three such types", envelope("ProbeMatches", long_types(5, "x:a x:b x:c")),
       wsd::Drop::kNone, wsd::Kind::kProbeMatches, 5},
      {"six matches of three such types: past 64 KiB in one message",
       envelope("ProbeMatches", long_types(6, "x:a x:b x:c")), wsd::Drop::kHostile, wsd::Kind::kProbeMatches,
       0},
      {"an endpoint of 5000 bytes", envelope("ProbeMatches", matches(match(std::string(5000, 'e')))),
       wsd::Drop::kHostile, wsd::Kind::kProbeMatches, 0},
      {"a Resolve", envelope("Resolve", "<d:Resolve/>"), wsd::Drop::kUnexpected, wsd::Kind::kOther, 0},
      {"an action of another protocol",
       kHead + "<s:Header><a:Action>urn:other/Thing</a:Action></s:Header><s:Body/></s:Envelope>",
       wsd::Drop::kUnexpected, wsd::Kind::kOther, 0},
      {"a Hello without its body", envelope("Hello", ""), wsd::Drop::kMalformed, wsd::Kind::kHello, 0},
      {"64 KiB and one byte", std::string(kWsdMaxDatagram + 1, ' '), wsd::Drop::kOversized, wsd::Kind::kOther,
       0},
  };
  for (const Case& c : cases) {
    wsd::Message m;
    EXPECT_EQ(static_cast<int>(c.drop),
              static_cast<int>(wsd::parse(c.datagram.data(), c.datagram.size(), &m)))
        << c.what;
    if (c.drop == wsd::Drop::kNone) {
      EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(m.kind)) << c.what;
      EXPECT_EQ(c.entries, m.entries.size()) << c.what;
    }
  }
}

TEST(WsdParse, FieldsOfAMatch) {
  const std::string d = envelope(
      "ProbeMatches",
      matches(
          "<d:ProbeMatch xmlns:v=\"http://www.onvif.org/ver10/device/wsdl\"><a:EndpointReference><a:Address> "
          "urn:uuid:cam-7 </a:Address></a:EndpointReference><d:Types>v:Device dn:NetworkVideoTransmitter "
          "nope:Thing</d:Types><d:Scopes>onvif://www.onvif.org/name/AXIS%20Q1615 "
          "onvif://www.onvif.org/hardware/Q1615 onvif://www.onvif.org/location/city/Lund%20S</d:Scopes>"
          "<d:XAddrs>http://0.0.0.0/onvif/device_service http://[fe80::1]:8080/x http://10.1.2.3/y "
          "http://169.254.7.7:80/z</d:XAddrs><d:MetadataVersion>7</d:MetadataVersion></d:ProbeMatch>"));
  wsd::Message m;
  ASSERT_EQ(static_cast<int>(wsd::Drop::kNone), static_cast<int>(wsd::parse(d.data(), d.size(), &m)));
  EXPECT_EQ("urn:uuid:m1", m.message_id);
  EXPECT_EQ("urn:uuid:p1", m.relates_to);
  ASSERT_EQ(1u, m.entries.size());
  const wsd::Entry& e = m.entries[0];
  EXPECT_EQ("urn:uuid:cam-7", e.endpoint);
  ASSERT_EQ(2u, e.types.size()) << "a type with an undeclared prefix names nothing";
  EXPECT_EQ((WsdQName{wsd::kOnvifDeviceNs, "Device"}), e.types[0]) << "resolved by namespace, not by prefix";
  EXPECT_EQ((WsdQName{wsd::kOnvifNetworkNs, "NetworkVideoTransmitter"}), e.types[1]);
  EXPECT_EQ(7u, e.metadata_version);

  WsdDevice dev;
  wsd::fill_device(e, "192.168.5.9", &dev);
  EXPECT_EQ("AXIS Q1615", dev.name);
  EXPECT_EQ("Q1615", dev.hardware);
  EXPECT_EQ("city/Lund S", dev.location);
  ASSERT_EQ(4u, dev.xaddrs.size());
  EXPECT_EQ("http://192.168.5.9/onvif/device_service", dev.xaddrs[0]);
  EXPECT_EQ("http://192.168.5.9:8080/x", dev.xaddrs[1]);
  EXPECT_EQ("http://10.1.2.3/y", dev.xaddrs[2]) << "a routable host stays";
  EXPECT_EQ("http://192.168.5.9:80/z", dev.xaddrs[3]);
  // "AXIS Q1615" is no known name; the hardware scope is tried next and is
  // no known name either.
  EXPECT_EQ(0, dev.manufacturer_id);
  wsd::fill_device(e, "fe80::1234%eth1", &dev);
  EXPECT_EQ("http://[fe80::1234%25eth1]/onvif/device_service", dev.xaddrs[0]);
}

// A link-local XAddr, with the device's zone or none, is the sender's
// address with this host's zone, written as a URL writes it; the result is
// a URL the address layer reads back to the sender.
TEST(WsdParse, Ipv6XAddrsComeBackAsUrlsOfTheSender) {
  struct Case {
    const char* xaddr;
    const char* from;
    const char* expected;
  };
  const Case cases[] = {
      {"http://[fe80::1%25eth0]:8080/onvif/device_service", "fe80::2%lo",
       "http://[fe80::2%25lo]:8080/onvif/device_service"},
      {"http://[FE80::1%eth0]/x", "fe80::2%lo", "http://[fe80::2%25lo]/x"},
      {"http://[fe80::1]/x", "fd00:61::2", "http://[fd00:61::2]/x"},
      {"http://[fe80::1%25eth0]:8080/x", "10.0.0.5", "http://10.0.0.5:8080/x"},
      {"http://0.0.0.0:8080/x", "fe80::2%lo", "http://[fe80::2%25lo]:8080/x"},
      {"http://[fd00:61::7]:8080/x", "fe80::2%lo", "http://[fd00:61::7]:8080/x"},  // routable: kept
      {"https://[fe80::1%25eth0]/x", "fe80::2%lo", "https://[fe80::2%25lo]/x"},
  };
  for (const Case& c : cases) {
    wsd::Entry e;
    e.xaddrs = {c.xaddr};
    WsdDevice d;
    wsd::fill_device(e, c.from, &d);
    ASSERT_EQ(1u, d.xaddrs.size());
    EXPECT_EQ(c.expected, d.xaddrs[0]) << c.xaddr << " from " << c.from;
    nvrkit::net::UrlParts url;
    ASSERT_TRUE(nvrkit::net::parse_url(d.xaddrs[0].c_str(), &url)) << d.xaddrs[0];
    nvrkit::net::Address host;
    ASSERT_TRUE(nvrkit::net::parse_literal(url.host.c_str(), 0, &host)) << d.xaddrs[0] << ": " << url.host;
    if (std::string(c.expected) != c.xaddr) {
      EXPECT_EQ(c.from, nvrkit::net::address_text(host, nvrkit::net::kTextZone)) << d.xaddrs[0];
    }
  }
  // A zone's characters outside the unreserved ones are percent-encoded.
  wsd::Entry e;
  e.xaddrs = {"http://[fe80::1]/x"};
  WsdDevice d;
  wsd::fill_device(e, "fe80::2%v@lan 1", &d);
  EXPECT_EQ("http://[fe80::2%25v%40lan%201]/x", d.xaddrs[0]);
}

// Any device on the link answers a probe: an XAddr whose host would carry
// line ends, blanks or other bytes outside the host grammar into a request
// is left out, and the others stay in their order.
TEST(WsdParse, XAddrsWithAHostOutsideTheGrammarAreLeftOut) {
  wsd::Entry e;
  e.xaddrs = {"http://[fe80::1%25lo%0D%0AX-Evil:%201]/onvif/device_service",
              "http://10.0.0.7/onvif/device_service",
              "http://cam%0D%0AX-Evil:1/onvif/device_service",
              "http://cam\"x/onvif",
              "http://cam_7.site:8080/onvif/device_service",
              "urn:uuid:kept-as-it-is"};
  WsdDevice d;
  wsd::fill_device(e, "10.0.0.7", &d);
  const std::vector<std::string> kept = {"http://10.0.0.7/onvif/device_service",
                                         "http://cam_7.site:8080/onvif/device_service",
                                         "urn:uuid:kept-as-it-is"};
  EXPECT_EQ(kept, d.xaddrs);
}

TEST(WsdParse, ManufacturerFromNameThenHardware) {
  struct Case {
    std::vector<std::string> scopes;
    int id;
    const char* manufacturer;
  };
  const Case cases[] = {
      {{"onvif://www.onvif.org/name/AXIS"}, 3, "AXIS"},
      {{"onvif://www.onvif.org/name/VIVOTEK%20INC."}, 1, "VIVOTEK INC."},
      {{"onvif://www.onvif.org/name/IPC-HDW", "onvif://www.onvif.org/hardware/Dahua"}, 53, "Dahua"},
      {{"onvif://www.onvif.org/name/Camera", "onvif://www.onvif.org/hardware/X100"}, 0, ""},
      {{"ONVIF://WWW.ONVIF.ORG/name/hikvision"}, 31, "hikvision"},
  };
  for (const Case& c : cases) {
    wsd::Entry e;
    e.scopes = c.scopes;
    WsdDevice d;
    wsd::fill_device(e, "10.0.0.1", &d);
    EXPECT_EQ(c.id, d.manufacturer_id) << c.scopes[0];
    EXPECT_EQ(c.manufacturer, d.manufacturer) << c.scopes[0];
  }
  EXPECT_EQ("a b%zz%4", wsd::url_decode("a%20b%zz%4"));
}

TEST(WsdProbeMessage, PrefixesIdsAndScopes) {
  const std::string id = wsd::new_message_id();
  const std::string p = wsd::build_probe(id,
                                         {{wsd::kDevprofNs, "Device"},
                                          {"urn:example:cams", "Box"},
                                          {wsd::kOnvifNetworkNs, "NetworkVideoTransmitter"}},
                                         {});
  wsd::Message m;
  ASSERT_EQ(static_cast<int>(wsd::Drop::kNone), static_cast<int>(wsd::parse(p.data(), p.size(), &m))) << p;
  EXPECT_EQ(static_cast<int>(wsd::Kind::kProbe), static_cast<int>(m.kind));
  EXPECT_EQ(id, m.message_id);
  ASSERT_EQ(1u, m.entries.size());
  ASSERT_EQ(3u, m.entries[0].types.size());
  EXPECT_EQ("urn:example:cams", m.entries[0].types[1].ns);
  EXPECT_TRUE(m.entries[0].scopes.empty());
  // Responders that compare the Types text literally see the customary prefixes.
  EXPECT_NE(std::string::npos, p.find(">wsdp:Device ns1:Box dn:NetworkVideoTransmitter<")) << p;
  EXPECT_EQ(std::string::npos, p.find("Scopes")) << "no Scopes unless asked";
  const std::string only = wsd::build_probe(id, {{wsd::kDevprofNs, "Device"}}, {});
  EXPECT_NE(std::string::npos, only.find("<wsd:Types>wsdp:Device</wsd:Types>")) << only;
  const std::string scoped = wsd::build_probe(id, wsd_onvif_types(), {"onvif://www.onvif.org/name/A&B"});
  ASSERT_EQ(static_cast<int>(wsd::Drop::kNone),
            static_cast<int>(wsd::parse(scoped.data(), scoped.size(), &m)));
  ASSERT_EQ(1u, m.entries[0].scopes.size());
  EXPECT_EQ("onvif://www.onvif.org/name/A&B", m.entries[0].scopes[0])
      << "escaped in the XML, whole when parsed";
  EXPECT_NE(std::string::npos, scoped.find(">tds:Device dn:NetworkVideoTransmitter<")) << scoped;

  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    std::string u = wsd::new_message_id();
    ASSERT_EQ(45u, u.size()) << u;
    EXPECT_EQ("urn:uuid:", u.substr(0, 9));
    EXPECT_EQ('4', u[23]) << "version 4";
    EXPECT_NE(std::string::npos, std::string("89ab").find(u[28])) << "RFC 4122 variant";
    ids.insert(u);
  }
  EXPECT_EQ(1000u, ids.size()) << "every probe a fresh MessageID";
}

TEST(WsdClark, Notation) {
  struct Case {
    const char* text;
    bool ok;
    const char* ns;
    const char* local;
  };
  const Case cases[] = {
      {"{http://schemas.xmlsoap.org/ws/2006/02/devprof}Device", true,
       "http://schemas.xmlsoap.org/ws/2006/02/devprof", "Device"},
      {"{urn:x}A-b.c_1", true, "urn:x", "A-b.c_1"},
      {"{}Device", false, "", ""},
      {"{urn:x}", false, "", ""},
      {"urn:x}Device", false, "", ""},
      {"{urn:x}p:Device", false, "", ""},
      {"{urn:x}1abc", false, "", ""},
      {"{urn:x}a b", false, "", ""},
      {"{urn:x}a<b", false, "", ""},
  };
  for (const Case& c : cases) {
    WsdQName q{"keep", "keep"};
    EXPECT_EQ(c.ok, wsd_parse_clark(c.text, &q)) << c.text;
    EXPECT_EQ(c.ok ? c.ns : "keep", q.ns) << c.text;
    EXPECT_EQ(c.ok ? c.local : "keep", q.local) << c.text;
  }
}

}  // namespace
