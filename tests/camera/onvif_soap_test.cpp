// The ONVIF client's SOAP layer on documents in memory: namespaces by URI,
// the document bounds, faults, the readers, times, the digest and the
// address rewriting.
#include "camera/onvif_soap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "camera/onvif_peer.h"
#include "camera/onvif_read.h"
#include "nvrkit/onvif.h"
#include "support/log_capture.h"

namespace onvif = nvrkit::onvif;

namespace {

const char kEnv[] = "http://www.w3.org/2003/05/soap-envelope";
const char kTds[] = "http://www.onvif.org/ver10/device/wsdl";

int load(onvif::Envelope* e, const std::string& doc) { return e->load(doc.data(), doc.size()); }

// Prefixes are the sender's choice: the same answer under other prefixes,
// the default namespace, or a prefix bound to another URI.
TEST(OnvifSoap, ElementsAreMatchedByNamespaceNeverByPrefix) {
  struct Case {
    const char* what;
    std::string doc;
    int read;  // read_device_info's result
    const char* manufacturer;
  };
  const std::string info = "<Manufacturer>Acme</Manufacturer><Model>M1</Model>";
  const Case cases[] = {
      {"usual prefixes",
       onvtest::soap("<tds:GetDeviceInformationResponse><tds:Manufacturer>Acme</tds:Manufacturer>"
                     "</tds:GetDeviceInformationResponse>"),
       kOnvifOk, "Acme"},
      {"other prefixes",
       std::string("<a:Envelope xmlns:a=\"") + kEnv +
           "\"><a:Body><x:GetDeviceInformationResponse xmlns:x=\"" + kTds +
           "\"><x:Manufacturer>Acme</x:Manufacturer></x:GetDeviceInformationResponse></a:Body></a:Envelope>",
       kOnvifOk, "Acme"},
      {"default namespace",
       std::string("<Envelope xmlns=\"") + kEnv + "\"><Body><GetDeviceInformationResponse xmlns=\"" + kTds +
           "\">" + info + "</GetDeviceInformationResponse></Body></Envelope>",
       kOnvifOk, "Acme"},
      {"tds bound to another URI",
       std::string("<s:Envelope xmlns:s=\"") + kEnv +
           "\" xmlns:tds=\"http://vendor.example/device\"><s:Body><tds:GetDeviceInformationResponse>"
           "<tds:Manufacturer>Acme</tds:Manufacturer></tds:GetDeviceInformationResponse></s:Body></"
           "s:Envelope>",
       kOnvifMalformed, ""},
      {"a vendor element of the same name is ignored",
       onvtest::soap(
           "<tds:GetDeviceInformationResponse><v:Manufacturer xmlns:v=\"urn:vendor\">Fake</v:Manufacturer>"
           "<tds:Manufacturer>Acme</tds:Manufacturer><tds:Extension><x/></tds:Extension>"
           "</tds:GetDeviceInformationResponse>"),
       kOnvifOk, "Acme"},
      {"an undeclared envelope prefix",
       std::string("<E:Envelope><E:Header/><E:Body><tds:GetDeviceInformationResponse xmlns:tds=\"") + kTds +
           "\">" +
           "<tds:Manufacturer>Acme</tds:Manufacturer></tds:GetDeviceInformationResponse></E:Body>"
           "</E:Envelope>",
       kOnvifOk, "Acme"},
      {"an undeclared prefix on the answer",
       std::string("<s:Envelope xmlns:s=\"") + kEnv +
           "\"><s:Body><tds:GetDeviceInformationResponse><tds:Manufacturer>Acme</tds:Manufacturer>"
           "</tds:GetDeviceInformationResponse></s:Body></s:Envelope>",
       kOnvifMalformed, ""},
      {"a prefix redeclared inside the answer",
       onvtest::soap("<tds:GetDeviceInformationResponse><tds:Manufacturer xmlns:tds=\"urn:other\">Fake"
                     "</tds:Manufacturer><tds:Manufacturer>Acme</tds:Manufacturer>"
                     "</tds:GetDeviceInformationResponse>"),
       kOnvifOk, "Acme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    onvif::Envelope e;
    ASSERT_EQ(kOnvifOk, load(&e, c.doc));
    NvrOnvifDeviceInfo out;
    EXPECT_EQ(c.read, onvif::read_device_info(e, &out));
    EXPECT_EQ(c.manufacturer, out.manufacturer);
    EXPECT_EQ("", out.serial_number) << "a missing optional field is absent";
  }
}

std::string nested(int depth) {
  // The envelope and the body count: depth - 2 elements inside the body.
  std::string open, close;
  for (int i = 0; i < depth - 2; ++i) {
    open += "<tt:d>";
    close += "</tt:d>";
  }
  return onvtest::soap(open + close);
}

TEST(OnvifSoap, DocumentsPastTheBoundsAreRefused) {
  std::string many;
  for (std::size_t i = 0; i < kOnvifMaxElements; ++i) many += "<a/>";
  std::string attrs = "<tt:x";
  for (int i = 0; i < 300; ++i) attrs += " a" + std::to_string(i) + "=\"v\"";
  attrs += "/>";
  struct Case {
    const char* what;
    std::string doc;
    int result;
  } const cases[] = {
      {"at the depth bound", nested(kOnvifMaxDepth), kOnvifOk},
      {"one past the depth bound", nested(kOnvifMaxDepth + 1), kOnvifReplyTooLarge},
      {"far past the depth bound", nested(100000), kOnvifReplyTooLarge},
      {"too many elements", onvtest::soap(many), kOnvifReplyTooLarge},
      {"too many attributes on one element", onvtest::soap(attrs), kOnvifReplyTooLarge},
      {"a document type declaration",
       "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaa\">]>" + onvtest::soap("<tt:x>&a;</tt:x>"),
       kOnvifMalformed},
      {"not well-formed", onvtest::soap("<tt:x>").substr(0, 200), kOnvifMalformed},
      {"a SOAP 1.1 envelope",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body/></s:Envelope>",
       kOnvifMalformed},
      {"no Body", std::string("<s:Envelope xmlns:s=\"") + kEnv + "\"/>", kOnvifMalformed},
      // An undeclared prefix is SOAP's only where the SOAP element belongs.
      {"undeclared, and no Body", "<E:Envelope><E:Header/></E:Envelope>", kOnvifMalformed},
      {"undeclared Body at the root", "<E:Body/>", kOnvifMalformed},
      {"undeclared Body inside the Header", "<E:Envelope><E:Header><E:Body/></E:Header></E:Envelope>",
       kOnvifMalformed},
      {"undeclared Envelope under a vendor root",
       "<v:Wrap xmlns:v=\"urn:v\"><E:Envelope><E:Body/></E:Envelope></v:Wrap>", kOnvifMalformed},
      {"undeclared, with the envelope prefix bound to SOAP 1.1",
       "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Body/></E:Envelope>",
       kOnvifMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    onvif::Envelope e;
    EXPECT_EQ(c.result, load(&e, c.doc));
  }
}

// The parser's own memory, counted through pugixml's allocation hooks.
std::size_t parser_bytes = 0, parser_peak = 0;
void* counting_allocate(std::size_t n) {
  void* p = std::malloc(n + sizeof(std::max_align_t));
  if (p == nullptr) return nullptr;
  *static_cast<std::size_t*>(p) = n;
  parser_bytes += n;
  if (parser_bytes > parser_peak) parser_peak = parser_bytes;
  return static_cast<char*>(p) + sizeof(std::max_align_t);
}
void counting_free(void* p) {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - sizeof(std::max_align_t);
  parser_bytes -= *reinterpret_cast<std::size_t*>(base);
  std::free(base);
}

// Millions of tiny elements inside the reply cap: refused before the
// parser builds a node for each.
TEST(OnvifSoap, ADocumentOfTinyElementsIsRefusedBeforeItIsParsed) {
  std::string tiny;
  for (int i = 0; i < 1500000; ++i) tiny += "<a/>";
  std::string attrs = "<tt:x";
  for (int i = 0; i < 1500000; ++i) attrs += " a=\"\"";
  const std::string docs[] = {onvtest::soap(tiny), onvtest::soap(attrs + "/>")};
  pugi::set_memory_management_functions(counting_allocate, counting_free);
  for (const std::string& doc : docs) {
    parser_peak = 0;
    onvif::Envelope e;
    EXPECT_EQ(kOnvifReplyTooLarge, load(&e, doc));
    EXPECT_LT(parser_peak, doc.size()) << "the parser held more than the document itself";
  }
  pugi::set_memory_management_functions(std::malloc, std::free);
}

TEST(OnvifSoap, FaultsKeepCodeSubcodeAndAnEscapedCutReason) {
  struct Case {
    const char* what;
    std::string subcode;
    std::string reason;
    const char* want_subcode;
    std::string want_reason;
  };
  const std::string long_reason(1000, 'r');
  // A control byte right at the cut: its escape is left out whole.
  const std::string cut_escape = std::string(kOnvifMaxFaultText - 2, 'x') + "\x01";
  const Case cases[] = {
      {"plain", "ter:NotAuthorized", "Sender not authorized",
       "{http://www.onvif.org/ver10/error}NotAuthorized", "Sender not authorized"},
      {"control bytes", "ter:InvalidArgVal", "bad\x1b[2J&#13;\nforged line",
       "{http://www.onvif.org/ver10/error}InvalidArgVal", "bad\\x1b[2J\\x0d\\x0aforged line"},
      {"long reason", "ter:Action", long_reason, "{http://www.onvif.org/ver10/error}Action",
       long_reason.substr(0, kOnvifMaxFaultText)},
      {"escape at the cut", "ter:Action", cut_escape, "{http://www.onvif.org/ver10/error}Action",
       std::string(kOnvifMaxFaultText - 2, 'x')},
      {"undeclared prefix kept as sent", "vnd:Busy", "busy", "vnd:Busy", "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    onvif::Envelope e;
    ASSERT_EQ(kOnvifOk, load(&e, onvtest::soap_fault(c.subcode, c.reason)));
    NvrOnvifFault f;
    ASSERT_TRUE(e.fault(&f));
    EXPECT_EQ("{http://www.w3.org/2003/05/soap-envelope}Sender", f.code);
    EXPECT_EQ(c.want_subcode, f.subcode);
    EXPECT_EQ(c.want_reason, f.reason);
    EXPECT_LE(f.reason.size(), kOnvifMaxFaultText);
  }
  // A nested subcode is kept beside the first.
  onvif::Envelope e;
  ASSERT_EQ(
      kOnvifOk,
      load(&e, onvtest::soap("<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>"
                             "ter:InvalidArgVal</env:Value><env:Subcode><env:Value>ter:NoProfile</env:Value>"
                             "</env:Subcode></env:Subcode></env:Code><env:Reason><env:Text>no</env:Text>"
                             "</env:Reason></env:Fault>")));
  NvrOnvifFault f;
  ASSERT_TRUE(e.fault(&f));
  EXPECT_EQ("{http://www.onvif.org/ver10/error}NoProfile", f.detail_subcode);
}

// A reference parameter's header block names its namespaces itself: the
// envelope it goes in declares other prefixes than the reply it came from.
TEST(OnvifSoap, AReferenceParameterCarriesItsDeclarationsAndItsFlag) {
  struct Case {
    const char* what;
    std::string param;  // inside wsa:ReferenceParameters, "v" declared on the envelope
    std::string block;
  } const cases[] = {
      {"a prefix declared on the envelope", "<v:Id>7</v:Id>",
       "<v:Id xmlns:v=\"urn:v\" xmlns:wsa=\"http://www.w3.org/2005/08/addressing\" "
       "wsa:IsReferenceParameter=\"true\">7</v:Id>"},
      {"a default namespace declared outside", "<Id xmlns=\"urn:d\"><v:In a=\"1\"/></Id>",
       "<Id xmlns=\"urn:d\" xmlns:v=\"urn:v\" xmlns:wsa=\"http://www.w3.org/2005/08/addressing\" "
       "wsa:IsReferenceParameter=\"true\"><v:In a=\"1\"/></Id>"},
      {"its own wsa prefix bound to another URI", "<wsa:Id xmlns:wsa=\"urn:not-addressing\">7</wsa:Id>",
       "<wsa:Id xmlns:wsa=\"urn:not-addressing\" xmlns:wsa0=\"http://www.w3.org/2005/08/addressing\" "
       "wsa0:IsReferenceParameter=\"true\">7</wsa:Id>"},
      {"the camera's own flag makes way",
       "<v:Id wsa:IsReferenceParameter=\"false\" b=\"&lt;&quot;\">7</v:Id>",
       "<v:Id b=\"&lt;&quot;\" xmlns:v=\"urn:v\" xmlns:wsa=\"http://www.w3.org/2005/08/addressing\" "
       "wsa:IsReferenceParameter=\"true\">7</v:Id>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string doc = onvtest::soap(
        "<tev:CreatePullPointSubscriptionResponse><tev:SubscriptionReference><wsa:Address>http://h/s"
        "</wsa:Address><wsa:ReferenceParameters>" +
        c.param +
        "</wsa:ReferenceParameters></tev:SubscriptionReference></tev:CreatePullPointSubscriptionResponse>");
    doc.insert(doc.find("<env:Envelope") + 13, " xmlns:v=\"urn:v\"");
    onvif::Envelope e;
    ASSERT_EQ(kOnvifOk, load(&e, doc));
    std::vector<std::string> blocks;
    ASSERT_EQ(kOnvifOk, onvif::read_reference_parameters(e, &blocks));
    ASSERT_EQ(1u, blocks.size());
    EXPECT_EQ(c.block, blocks[0]);
  }
}

TEST(OnvifSoap, RefusalsAreTheAuthenticationAndMessageAgeFaults) {
  struct Case {
    const char* subcode;
    const char* reason;
    bool refusal;
  } const cases[] = {
      {"{http://www.onvif.org/ver10/error}NotAuthorized", "", true},
      {"{http://docs.oasis-open.org/wss/2004/01/"
       "oasis-200401-wss-wssecurity-secext-1.0.xsd}FailedAuthentication",
       "", true},
      {"wsse:MessageExpired", "", true},
      // Without a subcode only the reason tells.
      {"", "The message has Expired", true},
      {"", "created time too old", true},
      {"", "internal error", false},
      // A subcode that names another fault is that fault, whatever the
      // reason says: a pull on a subscription that ended is no refusal.
      {"{http://docs.oasis-open.org/wsrf/rw-2}ResourceUnknownFault",
       "No such subscription (it expired or was unsubscribed)", false},
      {"{http://www.onvif.org/ver10/error}InvalidArgVal", "created time too old", false},
      {"{http://www.onvif.org/ver10/error}InvalidArgVal", "no such profile", false},
      {"{http://www.onvif.org/ver10/error}ActionNotSupported", "", false},
  };
  for (const Case& c : cases) {
    NvrOnvifFault f;
    f.subcode = c.subcode;
    f.reason = c.reason;
    EXPECT_EQ(c.refusal, onvif::refusal(f)) << c.subcode << " " << c.reason;
  }
}

TEST(OnvifSoap, TimesAreReadAsUtc) {
  struct Case {
    const char* text;
    bool ok;
    long long utc;
  } const cases[] = {
      {"2026-12-31T19:30:00Z", true, 1798745400},
      {"2026-12-31T19:30:00.125Z", true, 1798745400},
      {"2026-12-31T20:30:00+01:00", true, 1798745400},
      {"2026-12-31T17:00:00-02:30", true, 1798745400},
      {"2026-12-31T19:30:00", true, 1798745400},
      {"2000-01-03T03:58:33Z", true, 946871913},
      {"2026-13-01T00:00:00Z", false, 0},
      {"2026-12-31 19:30:00Z", false, 0},
      {"2026-12-31T19:30:00Zjunk", false, 0},
      {"PT60S", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    long long t = -1;
    EXPECT_EQ(c.ok, nvrkit_onvif_parse_time(c.text, &t)) << c.text;
    if (c.ok)
      EXPECT_EQ(c.utc, t) << c.text;
    else
      EXPECT_EQ(-1, t) << c.text << ": untouched";
  }
  EXPECT_EQ("2026-12-31T19:30:00Z", nvrkit_onvif_format_time(1798745400));
}

// The digest as the OpenSSL command line computes it, for inputs with
// bytes that a text path would lose (NUL, high bytes) in the nonce.
TEST(OnvifSoap, PasswordDigestMatchesAnIndependentSha1) {
  struct Case {
    std::string nonce;
    const char* created;
    const char* password;
  } const cases[] = {
      {std::string("\x00\x01\xfe\xff"
                   "0123456789ab",
                   16),
       "2026-12-31T19:30:00Z", "secret"},
      {"abcdefghijklmnop", "2014-12-24T16:29:56.117Z", "pa ss&<word>"},
      {std::string(16, '\0'), "2000-01-01T00:00:00Z", ""},
  };
  for (const Case& c : cases) {
    char path[] = "/tmp/onvif-digest-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string input = c.nonce + c.created + c.password;
    ASSERT_EQ(static_cast<ssize_t>(input.size()), write(fd, input.data(), input.size()));
    close(fd);
    const std::string cmd = std::string("openssl dgst -sha1 -binary ") + path + " | openssl base64 -A";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    char buf[128] = {};
    ASSERT_NE(nullptr, fgets(buf, sizeof buf, p));
    pclose(p);
    unlink(path);
    EXPECT_EQ(std::string(buf), nvrkit_onvif_password_digest(c.nonce, c.created, c.password));
  }
}

TEST(OnvifSoap, SecurityHeaderCarriesTheDigestNeverThePassword) {
  const std::string nonce = "0123456789abcdef";
  const std::string h = nvrkit_onvif_security_header("ad<min", "Zq7-secret", nonce, "2026-12-31T19:30:00Z");
  EXPECT_EQ(std::string::npos, h.find("Zq7-secret"));
  EXPECT_NE(std::string::npos, h.find("<wsse:Username>ad&lt;min</wsse:Username>"));
  EXPECT_NE(std::string::npos,
            h.find(nvrkit_onvif_password_digest(nonce, "2026-12-31T19:30:00Z", "Zq7-secret")));
  EXPECT_NE(std::string::npos, h.find(">MDEyMzQ1Njc4OWFiY2RlZg==</wsse:Nonce>"));
  // The peer's own check, over the header in an envelope, agrees.
  EXPECT_EQ("", onvtest::check_token(onvif::envelope(h, "<x/>"), "ad&lt;min", "Zq7-secret",
                                     1798745400 - static_cast<long long>(time(nullptr))));
}

TEST(OnvifSoap, UrlsAreSplitForTheConnectionAndTheHostLine) {
  struct Case {
    const char* url;
    bool ok;
    const char* connect_host;
    int port;
    const char* target;
    const char* host_line;
  } const cases[] = {
      {"http://10.0.0.5/onvif/device_service", true, "10.0.0.5", 80, "/onvif/device_service", "10.0.0.5"},
      {"https://cam.local:8443/onvif?a=b#frag", true, "cam.local", 8443, "/onvif?a=b", "cam.local:8443"},
      {"http://[fe80::1%25eth1]:8080/x", true, "fe80::1%eth1", 8080, "/x", "[fe80::1]:8080"},
      {"HTTP://Cam:80", true, "Cam", 80, "/", "Cam"},
      {"http://user:pw@10.0.0.5:81/p", true, "10.0.0.5", 81, "/p", "10.0.0.5:81"},
      {"rtsp://10.0.0.5/x", false, "", 0, "", ""},
      {"http://10.0.0.5:99999/", false, "", 0, "", ""},
      {"http://10.0.0.5:/", false, "", 0, "", ""},
      {"http:///path", false, "", 0, "", ""},
      {"http://10.0.0.5/a b", false, "", 0, "", ""},
      {"http://10.0.0.5/a\r\nX: y", false, "", 0, "", ""},
      {"10.0.0.5", false, "", 0, "", ""},
      {"http://cam%0D%0AX-Evil:1/x", false, "", 0, "", ""},
      {"http://cam\"x/x", false, "", 0, "", ""},
      {"http://[fe80::1%25eth1%0D%0A]/x", false, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    onvif::Url u;
    ASSERT_EQ(c.ok, onvif::parse_url(c.url, &u));
    if (!c.ok) continue;
    EXPECT_EQ(c.connect_host, u.connect_host);
    EXPECT_EQ(c.port, u.port);
    EXPECT_EQ(c.target, u.target);
    EXPECT_EQ(c.host_line, onvif::host_field(u));
  }
}

TEST(OnvifSoap, AddressesNamingAnotherHostAreRewrittenAndLogged) {
  onvif::Url reached;
  ASSERT_TRUE(onvif::parse_url("http://127.0.0.1:8080/onvif/device_service", &reached));
  struct Case {
    const char* address;
    const char* want;
    bool rewritten;
  } const cases[] = {
      {"http://192.168.68.111/onvif/services", "http://127.0.0.1/onvif/services", true},
      {"http://192.168.68.111:8999/onvif/media?x=1", "http://127.0.0.1:8999/onvif/media?x=1", true},
      {"rtsp://10.1.1.1:554/h264main", "rtsp://127.0.0.1:554/h264main", true},
      {"http://127.0.0.1:8080/onvif/services", "http://127.0.0.1:8080/onvif/services", false},
      {"http://[fe80::5]/x", "http://127.0.0.1/x", true},
      {"urn:not-a-url", "urn:not-a-url", false},
  };
  for (const Case& c : cases) {
    nvrtest::LogCapture log;
    const NvrOnvifAddress a = onvif::rewrite_address(c.address, reached, "service");
    EXPECT_EQ(c.want, a.url) << c.address;
    EXPECT_EQ(c.rewritten, a.rewritten) << c.address;
    EXPECT_EQ(c.address, a.original);
    EXPECT_EQ(c.rewritten, log.contains("rewritten")) << log.dump();
  }
}

TEST(OnvifSoap, ProfilesFromBothMediaServices) {
  onvif::Envelope e1;
  ASSERT_EQ(
      kOnvifOk,
      load(&e1,
           onvtest::soap(
               "<trt:GetProfilesResponse><trt:Profiles token=\"p1\" fixed=\"true\"><tt:Name>main</tt:Name>"
               "<tt:VideoSourceConfiguration token=\"vsc\"><tt:SourceToken>src0</tt:SourceToken>"
               "</tt:VideoSourceConfiguration><tt:VideoEncoderConfiguration token=\"enc0\">"
               "<tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080"
               "</tt:Height></tt:Resolution><tt:RateControl><tt:FrameRateLimit>12.5</tt:FrameRateLimit>"
               "<tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl></tt:VideoEncoderConfiguration>"
               "</trt:Profiles><trt:Profiles token=\"p2\"><tt:Name>audio only</tt:Name></trt:Profiles>"
               "</trt:GetProfilesResponse>")));
  NvrOnvifProfiles p1;
  ASSERT_EQ(kOnvifOk, onvif::read_profiles(e1, false, &p1));
  ASSERT_EQ(2u, p1.profiles.size());
  EXPECT_EQ("p1", p1.profiles[0].token);
  EXPECT_TRUE(p1.profiles[0].fixed);
  EXPECT_EQ(NvrOnvifEncoding::kH264, p1.profiles[0].encoding);
  EXPECT_EQ(1920, p1.profiles[0].width);
  EXPECT_EQ(1080, p1.profiles[0].height);
  EXPECT_DOUBLE_EQ(12.5, p1.profiles[0].frame_rate);
  EXPECT_EQ(4096, p1.profiles[0].bitrate_kbps);
  EXPECT_EQ("src0", p1.profiles[0].video_source_token);
  EXPECT_EQ("enc0", p1.profiles[0].video_encoder_token);
  EXPECT_EQ(NvrOnvifEncoding::kUnknown, p1.profiles[1].encoding) << "no encoder: absent, not an error";
  EXPECT_EQ(0, p1.profiles[1].width);
  // Media2 with its own element names; a Media1 reader finds nothing there.
  onvif::Envelope e2;
  ASSERT_EQ(kOnvifOk,
            load(&e2, onvtest::soap(
                          "<tr2:GetProfilesResponse><tr2:Profiles token=\"m2\" fixed=\"false\">"
                          "<tr2:Name>hevc</tr2:Name><tr2:Configurations><tr2:VideoSource token=\"vs\">"
                          "<tt:SourceToken>src1</tt:SourceToken></tr2:VideoSource><tr2:VideoEncoder "
                          "token=\"e2\"><tt:Encoding>H265</tt:Encoding><tt:Resolution><tt:Width>3840"
                          "</tt:Width><tt:Height>2160</tt:Height></tt:Resolution><tt:RateControl>"
                          "<tt:FrameRateLimit>25</tt:FrameRateLimit><tt:BitrateLimit>8000</tt:BitrateLimit>"
                          "</tt:RateControl></tr2:VideoEncoder></tr2:Configurations></tr2:Profiles>"
                          "</tr2:GetProfilesResponse>")));
  NvrOnvifProfiles p2;
  ASSERT_EQ(kOnvifOk, onvif::read_profiles(e2, true, &p2));
  ASSERT_EQ(1u, p2.profiles.size());
  EXPECT_TRUE(p2.media2);
  EXPECT_EQ("hevc", p2.profiles[0].name);
  EXPECT_EQ(NvrOnvifEncoding::kH265, p2.profiles[0].encoding);
  EXPECT_EQ(3840, p2.profiles[0].width);
  EXPECT_EQ(25, p2.profiles[0].frame_rate);
  EXPECT_EQ("src1", p2.profiles[0].video_source_token);
  NvrOnvifProfiles wrong;
  EXPECT_EQ(kOnvifMalformed, onvif::read_profiles(e2, false, &wrong));
}

std::string notification(const std::string& topic, const std::string& data, const std::string& extra = "") {
  return "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/"
         "ConcreteSet\">" +
         topic +
         "</wsnt:Topic><wsnt:Message><tt:Message UtcTime=\"2026-12-31T19:30:00Z\" "
         "PropertyOperation=\"Changed\">"
         "<tt:Source><tt:SimpleItem Name=\"VideoSourceToken\" Value=\"src0\"/></tt:Source><tt:Data>" +
         data + "</tt:Data>" + extra + "</tt:Message></wsnt:Message></wsnt:NotificationMessage>";
}

TEST(OnvifSoap, NotificationsGiveTopicTimeItemsAndMotion) {
  const std::string on = "<tt:SimpleItem Name=\"IsMotion\" Value=\"true\"/>";
  const std::string off = "<tt:SimpleItem Name=\"State\" Value=\"false\"/>";
  const std::string body =
      "<tev:PullMessagesResponse><tev:CurrentTime>2026-12-31T19:30:01Z</tev:CurrentTime><tev:TerminationTime>"
      "2026-12-31T19:31:01Z</tev:TerminationTime>" +
      notification("tns1:RuleEngine/CellMotionDetector/Motion", on) +
      notification("t:VideoSource/MotionAlarm", off) +  // another prefix for the same namespace
      notification("tns1:VideoSource/MotionAlarm", "<tt:SimpleItem Name=\"Other\" Value=\"true\"/>") +
      notification("tns1:Device/tnsaxis:IO/Port", on) + "</tev:PullMessagesResponse>";
  std::string doc = onvtest::soap(body);
  doc.replace(doc.find("<env:Body>"), 10,
              "<env:Body xmlns:t=\"http://www.onvif.org/ver10/topics\" xmlns:tnsaxis=\"urn:axis\">");
  onvif::Envelope e;
  ASSERT_EQ(kOnvifOk, load(&e, doc));
  NvrOnvifPull pull;
  ASSERT_EQ(kOnvifOk, onvif::read_pull(e, 10, &pull));
  EXPECT_EQ(1798745401, pull.current_time);
  EXPECT_EQ(1798745461, pull.termination_time);
  ASSERT_EQ(4u, pull.messages.size());
  const NvrOnvifNotification& m = pull.messages[0];
  EXPECT_EQ("tns1:RuleEngine/CellMotionDetector/Motion", m.topic);
  EXPECT_EQ(1798745400, m.utc);
  EXPECT_EQ("Changed", m.operation);
  ASSERT_EQ(1u, m.source.size());
  EXPECT_EQ("src0", m.source[0].second);
  EXPECT_EQ(NvrOnvifMotion::kOn, m.motion);
  EXPECT_EQ("tns1:VideoSource/MotionAlarm", pull.messages[1].topic);
  EXPECT_EQ(NvrOnvifMotion::kOff, pull.messages[1].motion);
  EXPECT_EQ(NvrOnvifMotion::kNone, pull.messages[2].motion) << "no State item";
  EXPECT_EQ("tns1:Device/{urn:axis}IO/Port", pull.messages[3].topic);
  EXPECT_EQ(NvrOnvifMotion::kNone, pull.messages[3].motion) << "IsMotion on another topic";
  // The message limit keeps the first ones and counts the rest.
  NvrOnvifPull limited;
  ASSERT_EQ(kOnvifOk, onvif::read_pull(e, 1, &limited));
  EXPECT_EQ(1u, limited.messages.size());
  EXPECT_EQ(3u, limited.dropped);
}

TEST(OnvifSoap, NotificationItemsAreBounded) {
  std::string items;
  for (int i = 0; i < 100; ++i) items += "<tt:SimpleItem Name=\"n" + std::to_string(i) + "\" Value=\"v\"/>";
  onvif::Envelope e;
  ASSERT_EQ(kOnvifOk, load(&e, onvtest::soap("<tev:PullMessagesResponse>" +
                                             notification("tns1:A", items, "<tt:Key>" + items + "</tt:Key>") +
                                             "</tev:PullMessagesResponse>")));
  NvrOnvifPull pull;
  ASSERT_EQ(kOnvifOk, onvif::read_pull(e, 10, &pull));
  ASSERT_EQ(1u, pull.messages.size());
  EXPECT_EQ(kOnvifMaxItems, pull.messages[0].source.size() + pull.messages[0].data.size());
}

// A topic whose every segment names another long namespace URI would
// grow a name many times the size of the reply.
TEST(OnvifSoap, TopicNamesAreCutLikeEveryOtherText) {
  const std::string uri = "urn:" + std::string(3000, 'u');
  std::string decls = " xmlns:r=\"http://www.onvif.org/ver10/topics\"", path = "r:A", tree = "<r:A>",
              close = "</r:A>";
  for (int i = 0; i < 40; ++i) {
    const std::string p = "p" + std::to_string(i);
    decls += " xmlns:" + p + "=\"" + uri + std::to_string(i) + "\"";
    path += "/" + p + ":S";
    tree += "<" + p + ":S>";
    close = "</" + p + ":S>" + close;
  }
  tree.insert(tree.size() - 1, " wstop:topic=\"true\"");
  std::string doc =
      onvtest::soap("<tev:PullMessagesResponse>" + notification(path, "") +
                    "</tev:PullMessagesResponse><tev:GetEventPropertiesResponse><wstop:TopicSet>" + tree +
                    close + "</wstop:TopicSet></tev:GetEventPropertiesResponse>");
  doc.replace(doc.find("<env:Body>"), 10, "<env:Body" + decls + ">");
  onvif::Envelope e;
  ASSERT_EQ(kOnvifOk, load(&e, doc));
  NvrOnvifPull pull;
  ASSERT_EQ(kOnvifOk, onvif::read_pull(e, 10, &pull));
  ASSERT_EQ(1u, pull.messages.size());
  EXPECT_LE(pull.messages[0].topic.size(), kOnvifMaxText);
  EXPECT_EQ(0u, pull.messages[0].topic.find("tns1:A/{urn:uuu"));
  NvrOnvifEventProperties props;
  ASSERT_EQ(kOnvifOk, onvif::read_event_properties(e, &props));
  ASSERT_EQ(1u, props.topics.size());
  EXPECT_LE(props.topics[0].size(), kOnvifMaxText);
}

// Capability keys repeat the names of the elements above them: an element
// with a huge name over many leaves would multiply its size.
TEST(OnvifSoap, CapabilityKeysAndValuesAreCut) {
  const std::string big(200000, 'N');
  std::string leaves;
  for (int i = 0; i < 300; ++i) leaves += "<tt:a v=\"" + std::string(5000, 'v') + "\">1</tt:a>";
  onvif::Envelope e;
  ASSERT_EQ(kOnvifOk,
            load(&e, onvtest::soap(
                         "<tds:GetServicesResponse><tds:Service><tds:Capabilities><tt:Capabilities><tt:" +
                         big + ">" + leaves + "</tt:" + big +
                         "></tt:Capabilities></tds:Capabilities></tds:Service></tds:GetServicesResponse>")));
  NvrOnvifServices s;
  ASSERT_EQ(kOnvifOk, onvif::read_services(e, &s));
  ASSERT_EQ(1u, s.services.size());
  EXPECT_FALSE(s.services[0].capabilities.empty());
  std::size_t longest = 0;
  for (const auto& kv : s.services[0].capabilities)
    longest = std::max({longest, kv.first.size(), kv.second.size()});
  EXPECT_LE(longest, kOnvifMaxText);
}

TEST(OnvifSoap, EventPropertiesListLeafTopics) {
  onvif::Envelope e;
  ASSERT_EQ(
      kOnvifOk,
      load(&e,
           onvtest::soap(
               "<tev:GetEventPropertiesResponse><wsnt:TopicExpressionDialect>http://www.onvif.org/ver10/tev/"
               "topicExpression/ConcreteSet</wsnt:TopicExpressionDialect><wstop:TopicSet>"
               "<tns1:RuleEngine><CellMotionDetector><Motion wstop:topic=\"true\"><tt:MessageDescription>"
               "<tt:Data><tt:SimpleItemDescription Name=\"IsMotion\"/></tt:Data></tt:MessageDescription>"
               "</Motion></CellMotionDetector></tns1:RuleEngine><tns1:VideoSource><MotionAlarm "
               "x:topic=\"true\" xmlns:x=\"http://docs.oasis-open.org/wsn/t-1\"/><NotATopic topic=\"true\"/>"
               "</tns1:VideoSource><v:Vendor xmlns:v=\"urn:v\"><Thing wstop:topic=\"true\"/></v:Vendor>"
               "</wstop:TopicSet></tev:GetEventPropertiesResponse>")));
  NvrOnvifEventProperties p;
  ASSERT_EQ(kOnvifOk, onvif::read_event_properties(e, &p));
  const std::vector<std::string> want = {"tns1:RuleEngine/CellMotionDetector/Motion",
                                         "tns1:VideoSource/MotionAlarm", "{urn:v}Vendor/Thing"};
  EXPECT_EQ(want, p.topics);
  ASSERT_EQ(1u, p.topic_expression_dialects.size());
}

TEST(OnvifSoap, ServicesAndCapabilitiesGiveAddressesAndFlattenedCapabilities) {
  onvif::Envelope e;
  ASSERT_EQ(
      kOnvifOk,
      load(&e, onvtest::soap(
                   "<tds:GetServicesResponse><tds:Service><tds:Namespace>http://www.onvif.org/ver20/"
                   "media/wsdl</tds:Namespace><tds:XAddr>http://10.0.0.5/media2</tds:XAddr>"
                   "<tds:Capabilities><tr2:Capabilities SnapshotUri=\"true\"><tr2:StreamingCapabilities "
                   "RTSPStreaming=\"true\" RtspOverHttp=\"true\"/></tr2:Capabilities></tds:Capabilities>"
                   "<tds:Version><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tds:Version>"
                   "</tds:Service></tds:GetServicesResponse>")));
  NvrOnvifServices s;
  ASSERT_EQ(kOnvifOk, onvif::read_services(e, &s));
  ASSERT_EQ(1u, s.services.size());
  EXPECT_EQ(2, s.services[0].version_major);
  EXPECT_EQ(60, s.services[0].version_minor);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"SnapshotUri", "true"},
      {"StreamingCapabilities.RTSPStreaming", "true"},
      {"StreamingCapabilities.RtspOverHttp", "true"}};
  EXPECT_EQ(want, s.services[0].capabilities);
}

}  // namespace
