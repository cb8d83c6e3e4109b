// The ONVIF client over loopback against in-test cameras: the clock offset
// and its one retry, hostile replies that must not stretch a call, faults
// with control bytes, address rewriting, Media2, events and renewal, the
// first XAddr that answers, and snapshots from a real lighttpd behind
// Digest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "camera/onvif_peer.h"
#include "nvrkit/http_exchange.h"
#include "nvrkit/onvif.h"
#include "nvrkit/settings.h"
#include "support/lighttpd_fixture.h"
#include "support/log_capture.h"
#include "support/timing.h"
#include "support/tls_fixture.h"
#include "support/tls_peer.h"

namespace {

using onvtest::Reply;
using onvtest::Request;

const char kUser[] = "admin";
const char kPassword[] = "Zq7-onvif-Pw";

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string info_body() {
  return "<tds:GetDeviceInformationResponse><tds:Manufacturer>Acme</tds:Manufacturer><tds:Model>C1</"
         "tds:Model>"
         "</tds:GetDeviceInformationResponse>";
}

// A camera whose clock runs `offset` seconds ahead and which refuses a
// UsernameToken that is wrong or whose Created is more than 5 s from its
// own time, with ter:NotAuthorized as cameras do for both.
Reply secured(const Request& r, long long offset, const std::string& body) {
  Reply reply;
  if (ends_with(r.action, "GetSystemDateAndTime")) {
    reply.body = onvtest::soap(onvtest::date_time_body(offset));
    return reply;
  }
  const std::string why = onvtest::check_token(r.body, kUser, kPassword, offset);
  if (!why.empty()) {
    reply.status = 400;
    reply.body = onvtest::soap_fault("ter:NotAuthorized", "Sender not Authorized");
    return reply;
  }
  reply.body = onvtest::soap(body);
  return reply;
}

TEST(OnvifClient, ClockOffsetIsLearntAndARefusedCallRetriedOnceOnlyWhenItMoved) {
  struct Case {
    const char* what;
    long long camera_offset;
    const char* password;
    bool refresh;
    int result;
    int info_requests;
    bool refreshed;
    bool retried;
  } const cases[] = {
      {"an hour off, no refresh", 3600, kPassword, false, kOnvifNotAuthorized, 1, false, false},
      {"an hour off", 3600, kPassword, true, kOnvifOk, 2, true, true},
      {"an hour off, wrong password: one retry, no more", 3600, "wrong", true, kOnvifNotAuthorized, 2, true,
       true},
      {"in step, wrong password: no retry", 0, "wrong", true, kOnvifNotAuthorized, 1, true, false},
      {"3 s off: within the camera's slack", 3, kPassword, true, kOnvifOk, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    onvtest::OnvifPeer peer([&](const Request& r) { return secured(r, c.camera_offset, info_body()); });
    NvrOnvifDevice d;
    d.url = peer.url();
    d.user = kUser;
    d.password = c.password;
    d.refresh_clock = c.refresh;
    nvrtest::LogCapture log;
    NvrOnvifDeviceInfo info;
    EXPECT_EQ(c.result, nvrkit_onvif_get_device_information(&d, &info)) << info.call.error;
    EXPECT_EQ(c.info_requests, peer.count("GetDeviceInformation"));
    EXPECT_EQ(c.refreshed, info.call.clock_refreshed);
    EXPECT_EQ(c.retried, info.call.retried);
    if (c.result == kOnvifOk) {
      EXPECT_EQ("Acme", info.manufacturer);
    }
    if (c.result == kOnvifNotAuthorized) {
      EXPECT_EQ("{http://www.onvif.org/ver10/error}NotAuthorized", info.call.fault.subcode);
    }
    if (c.refreshed) {
      EXPECT_NEAR(c.camera_offset, d.clock_offset, 2);
    }
    // Neither the password nor a digest that went out reaches the log.
    EXPECT_FALSE(log.contains(c.password)) << log.dump();
    for (const Request& r : peer.requests()) {
      const std::size_t at = r.body.find("#PasswordDigest\">");
      if (at == std::string::npos) continue;
      const std::string digest = r.body.substr(at + 17, 28);
      EXPECT_FALSE(log.contains(digest)) << log.dump();
    }
  }
  // Once learnt, the offset is used at once: one request, no refresh.
  onvtest::OnvifPeer peer([](const Request& r) { return secured(r, -7200, info_body()); });
  NvrOnvifDevice d;
  d.url = peer.url();
  d.user = kUser;
  d.password = kPassword;
  NvrOnvifDateTime t;
  ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_system_date_and_time(&d, &t)) << t.call.error;
  EXPECT_EQ(std::string::npos, peer.requests()[0].body.find("UsernameToken")) << "sent without credentials";
  NvrOnvifDeviceInfo info;
  EXPECT_EQ(kOnvifOk, nvrkit_onvif_get_device_information(&d, &info)) << info.call.error;
  EXPECT_FALSE(info.call.clock_refreshed);
  EXPECT_EQ(1, peer.count("GetDeviceInformation"));
}

// Replies that would hold a call, fill memory or nest without end.
TEST(OnvifClient, HostileRepliesEndWithinTheCallsBounds) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  const std::string huge = onvtest::soap("<tt:x>" + std::string(2 * 1024 * 1024, 'x') + "</tt:x>");
  struct Case {
    const char* what;
    Reply reply;
    int result;
  };
  Reply hold;
  hold.hold_ms = -1;
  Reply trickle;
  trickle.body = onvtest::soap(info_body());
  trickle.trickle_ms = 50;
  Reply nested;
  nested.body = onvtest::soap(deep);
  Reply big;
  big.body = huge;
  const Case cases[] = {
      {"never answers", hold, kOnvifTransportFailed},
      {"trickles a byte every 50 ms", trickle, kOnvifTransportFailed},
      {"nests 100000 deep", nested, kOnvifReplyTooLarge},
      {"passes the reply cap", big, kOnvifReplyTooLarge},
  };
  const std::size_t cap = nvrkit_reply_cap();
  nvrkit_set_reply_cap(1024 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    onvtest::OnvifPeer peer([&](const Request&) { return c.reply; });
    NvrOnvifDevice d;
    d.url = peer.url();
    d.timeout = 2;
    const auto start = std::chrono::steady_clock::now();
    NvrOnvifDeviceInfo info;
    EXPECT_EQ(c.result, nvrkit_onvif_get_device_information(&d, &info)) << info.call.error;
    EXPECT_LT(nvrtest::seconds_since(start), nvrtest::hang_guard_s(2));
  }
  nvrkit_set_reply_cap(cap);
}

TEST(OnvifClient, APullThatIsHeldEndsAtThePullsWaitAndTheTimeOut) {
  onvtest::OnvifPeer peer([](const Request&) {
    Reply r;
    r.hold_ms = -1;
    return r;
  });
  NvrOnvifDevice d;
  d.url = peer.url();
  d.timeout = 1;
  NvrOnvifSubscription s;
  s.address.url = peer.url("/pull");
  NvrOnvifPull p;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kOnvifTransportFailed, nvrkit_onvif_pull_messages(&d, &s, 2, 10, &p));
  const double took = nvrtest::seconds_since(start);
  // The camera may hold a pull for its wait: the call gives it that long.
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, nvrtest::hang_guard_s(3));
  ASSERT_EQ(1u, peer.requests().size());
  EXPECT_NE(std::string::npos, peer.requests()[0].body.find("<tev:Timeout>PT2S</tev:Timeout>"));
}

TEST(OnvifClient, AFaultWithControlBytesReachesTheResultAndTheLogEscaped) {
  onvtest::OnvifPeer peer([](const Request&) {
    Reply r;
    r.status = 500;
    r.body = onvtest::soap_fault("ter:InvalidArgVal", "no\x1b]0;owned\x07 profile&#10;[forged] line");
    return r;
  });
  NvrOnvifDevice d;
  d.url = peer.url();
  nvrtest::LogCapture log;
  NvrOnvifDeviceInfo info;
  EXPECT_EQ(kOnvifFault, nvrkit_onvif_get_device_information(&d, &info));
  EXPECT_EQ(500, info.call.http_status);
  EXPECT_EQ("{http://www.onvif.org/ver10/error}InvalidArgVal", info.call.fault.subcode);
  EXPECT_EQ("no\\x1b]0;owned\\x07 profile\\x0a[forged] line", info.call.fault.reason);
  for (const nvrtest::LogLine& l : log.lines())
    for (char ch : l.text) EXPECT_FALSE(ch == '\x1b' || ch == '\x07' || ch == '\n') << l.text;
}

// A camera behind NAT names its own address in every answer; the client
// uses the host it reached, with the port and path the camera gave.
std::string service(const char* ns, const std::string& xaddr) {
  return std::string("<tds:Service><tds:Namespace>") + ns + "</tds:Namespace><tds:XAddr>" + xaddr +
         "</tds:XAddr><tds:Version><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tds:Version></tds:Service>";
}

TEST(OnvifClient, ServicesNamingAnotherHostAreReachedThroughTheHostUsed) {
  std::atomic<int> port{0};
  onvtest::OnvifPeer peer([&](const Request& r) {
    Reply reply;
    const std::string elsewhere = "http://10.9.9.9:" + std::to_string(port.load());
    if (ends_with(r.action, "GetServices"))
      reply.body = onvtest::soap("<tds:GetServicesResponse>" +
                                 service("http://www.onvif.org/ver10/media/wsdl", elsewhere + "/media") +
                                 service("http://www.onvif.org/ver20/media/wsdl", elsewhere + "/media2") +
                                 service("http://www.onvif.org/ver10/events/wsdl", elsewhere + "/events") +
                                 "</tds:GetServicesResponse>");
    else if (r.action == "http://www.onvif.org/ver20/media/wsdl/GetProfiles")
      reply.body = onvtest::soap(
          "<tr2:GetProfilesResponse><tr2:Profiles token=\"m2\"><tr2:Name>two</tr2:Name>"
          "</tr2:Profiles></tr2:GetProfilesResponse>");
    else if (r.action == "http://www.onvif.org/ver10/media/wsdl/GetProfiles")
      reply.body = onvtest::soap(
          "<trt:GetProfilesResponse><trt:Profiles token=\"m1\"><tt:Name>one</tt:Name>"
          "</trt:Profiles></trt:GetProfilesResponse>");
    else if (r.action == "http://www.onvif.org/ver20/media/wsdl/GetStreamUri")
      reply.body = onvtest::soap(
          "<tr2:GetStreamUriResponse><tr2:Uri>rtsp://10.9.9.9:8554/m2</tr2:Uri>"
          "</tr2:GetStreamUriResponse>");
    else {
      reply.status = 500;
      reply.body = onvtest::soap_fault("ter:ActionNotSupported", "no");
    }
    return reply;
  });
  port = peer.port();
  NvrOnvifDevice d;
  d.url = peer.url();
  nvrtest::LogCapture log;
  NvrOnvifProfiles p;
  // The media calls learn the services first.
  ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_profiles(&d, NvrOnvifMedia::kAuto, &p)) << p.call.error;
  EXPECT_TRUE(d.services_known);
  EXPECT_EQ(peer.url("/media2"), d.media2_url);
  EXPECT_EQ(peer.url("/events"), d.events_url);
  EXPECT_TRUE(log.contains("10.9.9.9")) << log.dump();
  EXPECT_TRUE(p.media2) << "Media2 where offered";
  ASSERT_EQ(1u, p.profiles.size());
  EXPECT_EQ("m2", p.profiles[0].token);
  NvrOnvifProfiles p1;
  ASSERT_EQ(kOnvifOk, nvrkit_onvif_get_profiles(&d, NvrOnvifMedia::kMedia1, &p1)) << p1.call.error;
  ASSERT_EQ(1u, p1.profiles.size());
  EXPECT_EQ("m1", p1.profiles[0].token);
  bool media2_path = false;
  for (const Request& r : peer.requests())
    if (r.action == "http://www.onvif.org/ver20/media/wsdl/GetProfiles")
      media2_path = r.head.compare(0, 17, "POST /media2 HTTP") == 0;
  EXPECT_TRUE(media2_path) << "Media2 asked at its own (rewritten) address";
  NvrOnvifUri u;
  ASSERT_EQ(kOnvifOk,
            nvrkit_onvif_get_stream_uri(&d, NvrOnvifMedia::kAuto, "m2", NvrOnvifTransport::kRtspHttp, &u))
      << u.call.error;
  EXPECT_EQ("rtsp://127.0.0.1:8554/m2", u.address.url);
  EXPECT_NE(std::string::npos, peer.requests().back().body.find("<tr2:Protocol>RtspOverHttp</tr2:Protocol>"));
}

// A pull point whose subscription ends `term` seconds after its creation
// or its last renewal, and which gives motion on, then off.
class PullPoint {
 public:
  PullPoint() : peer_([this](const Request& r) { return serve(r); }) {}
  std::string url(const std::string& path = "/onvif/device_service") const { return peer_.url(path); }
  std::atomic<int> motion{0};  // 1: raise motion on, 2: raise it off
  const onvtest::OnvifPeer& peer() const { return peer_; }

 private:
  Reply serve(const Request& r) {
    Reply reply;
    const long long now = static_cast<long long>(time(nullptr));
    if (ends_with(r.action, "CreatePullPointSubscriptionRequest")) {
      end_ = now + seconds_in(r.body, "InitialTerminationTime");
      reply.body = onvtest::soap(
          "<tev:CreatePullPointSubscriptionResponse><tev:SubscriptionReference><wsa:Address>http://"
          "10.9.9.9:" +
          std::to_string(peer_.port()) + "/sub/1</wsa:Address></tev:SubscriptionReference>" + times(now) +
          "</tev:CreatePullPointSubscriptionResponse>");
    } else if (now > end_) {
      reply.status = 400;
      reply.body = onvtest::soap_fault("wsrf-rw:ResourceUnknownFault", "the subscription expired");
      reply.body.replace(reply.body.find("<env:Body>"), 10,
                         "<env:Body xmlns:wsrf-rw=\"http://docs.oasis-open.org/wsrf/rw-2\">");
    } else if (ends_with(r.action, "RenewRequest")) {
      end_ = now + seconds_in(r.body, "TerminationTime");
      reply.body = onvtest::soap("<wsnt:RenewResponse>" + times(now) + "</wsnt:RenewResponse>");
    } else if (ends_with(r.action, "PullMessagesRequest")) {
      std::string m;
      const int raised = motion.exchange(0);
      if (raised != 0)
        m = "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/"
            "ConcreteSet\">tns1:RuleEngine/CellMotionDetector/Motion</wsnt:Topic><wsnt:Message><tt:Message "
            "UtcTime=\"" +
            nvrkit_onvif_format_time(now) +
            "\" PropertyOperation=\"Changed\"><tt:Data><tt:SimpleItem Name=\"IsMotion\" Value=\"" +
            (raised == 1 ? "true" : "false") +
            "\"/></tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage>";
      reply.body =
          onvtest::soap("<tev:PullMessagesResponse>" + times(now, "tev") + m + "</tev:PullMessagesResponse>");
    } else if (ends_with(r.action, "UnsubscribeRequest")) {
      end_ = 0;
      reply.body = onvtest::soap("<wsnt:UnsubscribeResponse/>");
    }
    return reply;
  }
  static long long seconds_in(const std::string& body, const std::string& element) {
    const std::size_t at = body.find(element + ">PT");
    return at == std::string::npos ? 10 : std::atoll(body.c_str() + at + element.size() + 3);
  }
  std::string times(long long now, const char* ns = "wsnt") const {
    return std::string("<") + ns + ":CurrentTime>" + nvrkit_onvif_format_time(now) + "</" + ns +
           ":CurrentTime><" + ns + ":TerminationTime>" + nvrkit_onvif_format_time(end_) + "</" + ns +
           ":TerminationTime>";
  }

  long long end_ = 0;
  onvtest::OnvifPeer peer_;
};

TEST(OnvifClient, MotionArrivesWithinOnePullAndRenewalOutlivesThreeTerms) {
  PullPoint camera;
  NvrOnvifDevice d;
  d.url = camera.url();
  d.events_url = camera.url("/events");
  d.services_known = true;
  NvrOnvifSubscription s;
  ASSERT_EQ(kOnvifOk, nvrkit_onvif_create_pull_point(&d, 3, &s)) << s.call.error;
  EXPECT_TRUE(s.address.rewritten);
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(camera.peer().port()) + "/sub/1", s.address.url);
  EXPECT_EQ(3, s.termination_time - s.current_time);
  for (int raised : {1, 2}) {
    camera.motion = raised;
    NvrOnvifPull p;
    ASSERT_EQ(kOnvifOk, nvrkit_onvif_pull_messages(&d, &s, 1, 10, &p)) << p.call.error;
    ASSERT_EQ(1u, p.messages.size());
    EXPECT_EQ(raised == 1 ? NvrOnvifMotion::kOn : NvrOnvifMotion::kOff, p.messages[0].motion);
  }
  // Renewed at two thirds of each 3 s term, the subscription lives past
  // three terms; its termination time moves on with each renewal.
  const auto start = std::chrono::steady_clock::now();
  long long last_term = s.termination_time;
  while (nvrtest::seconds_since(start) < 10) {
    usleep(2000 * 1000);
    NvrOnvifCall c;
    ASSERT_EQ(kOnvifOk, nvrkit_onvif_renew(&d, &s, 3, &c)) << c.error;
    EXPECT_GT(s.termination_time, last_term);
    last_term = s.termination_time;
    NvrOnvifPull p;
    ASSERT_EQ(kOnvifOk, nvrkit_onvif_pull_messages(&d, &s, 1, 10, &p)) << p.call.error;
  }
  // Left alone, it ends: the camera's fault is that fault, not a refusal.
  usleep(4200 * 1000);
  NvrOnvifPull p;
  EXPECT_EQ(kOnvifFault, nvrkit_onvif_pull_messages(&d, &s, 1, 10, &p));
  EXPECT_FALSE(p.call.clock_refreshed);
}

// A qualified name's namespace, resolved as a camera's parser would.
std::string ns_of(pugi::xml_node n, const std::string& qname) {
  const std::size_t colon = qname.find(':');
  const std::string decl = colon == std::string::npos ? "xmlns" : "xmlns:" + qname.substr(0, colon);
  for (; n; n = n.parent())
    if (pugi::xml_attribute a = n.attribute(decl.c_str())) return a.value();
  return "";
}

std::string local_of(const std::string& qname) {
  const std::size_t colon = qname.find(':');
  return colon == std::string::npos ? qname : qname.substr(colon + 1);
}

pugi::xml_node child_of(pugi::xml_node n, const char* ns, const char* local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_of(c.name()) == local && ns_of(c, c.name()) == ns) return c;
  return pugi::xml_node();
}

// Every character data below `n`, in document order.
std::string deep_text(pugi::xml_node n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    out += c.type() == pugi::node_element ? deep_text(c) : std::string(c.value());
  return out;
}

const char kSoapNs[] = "http://www.w3.org/2003/05/soap-envelope";
const char kWsaNs[] = "http://www.w3.org/2005/08/addressing";
const char kVendorNs[] = "urn:vendor:events";

// A reference parameter as the camera means it: its element's namespace
// and name, its text, and one attribute "k" when it has one.
struct Param {
  std::string ns;
  std::string local;
  std::string text;
  std::string k;
};

// A pull point whose endpoint reference carries `params` (the XML inside
// wsa:ReferenceParameters, the vendor prefix "dom0" declared on the
// envelope as cameras do), and which answers a message to the subscription
// only when its header holds wsa:Action, wsa:To and each of `want` as a
// block marked wsa:IsReferenceParameter="true".
class ReferenceCamera {
 public:
  ReferenceCamera(std::string params, std::vector<Param> want)
      : params_(std::move(params)),
        want_(std::move(want)),
        peer_([this](const Request& r) { return serve(r); }) {}
  std::string url(const std::string& path = "/onvif/device_service") const { return peer_.url(path); }
  const onvtest::OnvifPeer& peer() const { return peer_; }
  /// Why the last message to the subscription was refused; empty when it was answered.
  std::string refused() const {
    std::lock_guard<std::mutex> hold(lock_);
    return refused_;
  }

 private:
  Reply serve(const Request& r) {
    Reply reply;
    if (ends_with(r.action, "CreatePullPointSubscriptionRequest")) {
      reply.body = onvtest::soap(
          "<tev:CreatePullPointSubscriptionResponse><tev:SubscriptionReference><wsa:Address>" + url("/sub") +
          "</wsa:Address><wsa:ReferenceParameters>" + params_ +
          "</wsa:ReferenceParameters></tev:SubscriptionReference></tev:CreatePullPointSubscriptionResponse>");
      reply.body.insert(reply.body.find("<env:Envelope") + 13,
                        std::string(" xmlns:dom0=\"") + kVendorNs + "\"");
      return reply;
    }
    const std::string why = check(r.body);
    {
      std::lock_guard<std::mutex> hold(lock_);
      refused_ = why;
    }
    if (!why.empty()) {
      reply.status = 400;
      reply.body = onvtest::soap_fault("ter:InvalidArgVal", "no such subscription");
      return reply;
    }
    if (ends_with(r.action, "PullMessagesRequest"))
      reply.body = onvtest::soap("<tev:PullMessagesResponse/>");
    else if (ends_with(r.action, "RenewRequest"))
      reply.body = onvtest::soap("<wsnt:RenewResponse><wsnt:TerminationTime>" +
                                 nvrkit_onvif_format_time(time(nullptr) + 60) +
                                 "</wsnt:TerminationTime></wsnt:RenewResponse>");
    else
      reply.body = onvtest::soap("<wsnt:UnsubscribeResponse/>");
    return reply;
  }

  std::string check(const std::string& body) const {
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size())) return "the request is not well-formed";
    pugi::xml_node env = doc.document_element();
    pugi::xml_node header = child_of(env, kSoapNs, "Header");
    pugi::xml_node soap_body = child_of(env, kSoapNs, "Body");
    int answers = 0;
    for (pugi::xml_node c = soap_body.first_child(); c; c = c.next_sibling())
      answers += c.type() == pugi::node_element;
    if (answers != 1) return "the Body holds " + std::to_string(answers) + " elements";
    if (!child_of(header, kWsaNs, "Action") || child_of(header, kWsaNs, "To").text().get() != url("/sub"))
      return "no wsa:Action and wsa:To";
    for (const Param& p : want_) {
      pugi::xml_node block = child_of(header, p.ns.c_str(), p.local.c_str());
      if (!block) return "no " + p.local + " block";
      std::string flag;
      for (pugi::xml_attribute a = block.first_attribute(); a; a = a.next_attribute())
        if (local_of(a.name()) == "IsReferenceParameter" && ns_of(block, a.name()) == kWsaNs)
          flag = a.value();
      if (flag != "true") return p.local + " is not marked as a reference parameter";
      if (deep_text(block) != p.text) return p.local + " holds \"" + deep_text(block) + "\"";
      if (block.attribute("k").value() != p.k)
        return p.local + "'s k is \"" + block.attribute("k").value() + "\"";
    }
    return std::string();
  }

  std::string params_;
  std::vector<Param> want_;
  mutable std::mutex lock_;
  std::string refused_;
  onvtest::OnvifPeer peer_;
};

NvrOnvifDevice events_device(const ReferenceCamera& camera) {
  NvrOnvifDevice d;
  d.url = camera.url();
  d.events_url = camera.url("/events");
  d.services_known = true;
  return d;
}

// The camera tells its subscriptions apart by their reference parameters:
// a pull point sends them with every message, and a bare subscription
// (which has no room for them) is refused as such a camera refuses it.
TEST(OnvifClient, ReferenceParametersGoWithEveryMessageToThePullPoint) {
  ReferenceCamera camera(
      "<dom0:SubscriptionId>sub-7</dom0:SubscriptionId>"
      "<Tag xmlns=\"urn:vendor:tags\" k=\"a&amp;b\"><Inner>x</Inner>y</Tag>",
      {{kVendorNs, "SubscriptionId", "sub-7", ""}, {"urn:vendor:tags", "Tag", "xy", "a&b"}});
  NvrOnvifDevice d = events_device(camera);
  NvrOnvifPullPoint s;
  ASSERT_EQ(kOnvifOk, nvrkit_onvif_create_pull_point(&d, 60, &s)) << s.call.error;
  EXPECT_EQ(2u, s.reference_parameters.size());
  NvrOnvifPull p;
  EXPECT_EQ(kOnvifOk, nvrkit_onvif_pull_messages(&d, &s, 1, 10, &p)) << p.call.error << camera.refused();
  NvrOnvifCall renew;
  EXPECT_EQ(kOnvifOk, nvrkit_onvif_renew(&d, &s, 60, &renew)) << renew.error << camera.refused();
  EXPECT_GT(s.termination_time, 0);
  NvrOnvifSubscription bare = s;
  NvrOnvifPull refused;
  EXPECT_EQ(kOnvifFault, nvrkit_onvif_pull_messages(&d, &bare, 1, 10, &refused));
  EXPECT_EQ("no SubscriptionId block", camera.refused());
  NvrOnvifCall end;
  EXPECT_EQ(kOnvifOk, nvrkit_onvif_unsubscribe(&d, s, &end)) << end.error << camera.refused();
}

std::string nested_param(int depth) {
  std::string open, close;
  for (int i = 1; i <= depth; ++i) {
    open += "<dom0:L>d" + std::to_string(i);
    close += "</dom0:L>";
  }
  return open + close;
}

std::string repeated(const std::string& param, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += param;
  return out;
}

// A hostile camera's reference parameters: past the bounds the
// subscription is refused; markup in them stays their text, as the
// parameter is re-serialised and never spliced.
TEST(OnvifClient, HostileReferenceParametersAreBoundedAndNeverSpliced) {
  const std::string small = "<dom0:Id>1</dom0:Id>";
  const std::string medium = "<dom0:Id>" + std::string(300, 'm') + "</dom0:Id>";
  struct Case {
    const char* what;
    std::string params;
    int result;
    std::vector<Param> want;
  } const cases[] = {
      {"one huge parameter",
       "<dom0:Id>" + std::string(kOnvifMaxReferenceBytes, 'h') + "</dom0:Id>",
       kOnvifReplyTooLarge,
       {}},
      {"one too many", repeated(small, kOnvifMaxReferenceParameters + 1), kOnvifReplyTooLarge, {}},
      {"as many as kept",
       repeated(small, kOnvifMaxReferenceParameters),
       kOnvifOk,
       {{kVendorNs, "Id", "1", ""}}},
      {"together past the byte bound", repeated(medium, 14), kOnvifReplyTooLarge, {}},
      {"one level too deep", nested_param(kOnvifMaxReferenceDepth + 1), kOnvifReplyTooLarge, {}},
      {"as deep as kept",
       nested_param(kOnvifMaxReferenceDepth),
       kOnvifOk,
       {{kVendorNs, "L", "d1d2d3d4d5d6d7d8", ""}}},
      {"markup in text, CDATA and attribute",
       "<dom0:Id k=\"&quot;/&gt;&lt;wsa:To&gt;\">&lt;/wsa:To&gt;&lt;/env:Header&gt;&lt;env:Body/&gt;"
       "<![CDATA[</env:Body>]]><!--<dom0:Evil/>--><?evil x?></dom0:Id>",
       kOnvifOk,
       {{kVendorNs, "Id", "</wsa:To></env:Header><env:Body/></env:Body>", "\"/><wsa:To>"}}},
  };
  static_assert(14 * 300 > kOnvifMaxReferenceBytes && 14 < kOnvifMaxReferenceParameters,
                "the byte bound case passes only the byte bound");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReferenceCamera camera(c.params, c.want);
    NvrOnvifDevice d = events_device(camera);
    NvrOnvifPullPoint s;
    ASSERT_EQ(c.result, nvrkit_onvif_create_pull_point(&d, 60, &s)) << s.call.error;
    if (c.result != kOnvifOk) {
      EXPECT_TRUE(s.reference_parameters.empty());
      // A bare subscription keeps no parameters, so their bounds are no
      // reason to refuse it; its caller is told they were left behind.
      nvrtest::LogCapture log;
      NvrOnvifSubscription bare;
      EXPECT_EQ(kOnvifOk, nvrkit_onvif_create_pull_point(&d, 60, &bare)) << bare.call.error;
      EXPECT_TRUE(log.contains("carries reference parameters")) << log.dump();
      continue;
    }
    std::size_t bytes = 0;
    for (const std::string& block : s.reference_parameters) bytes += block.size();
    EXPECT_LE(bytes, kOnvifMaxReferenceBytes);
    NvrOnvifPull p;
    EXPECT_EQ(kOnvifOk, nvrkit_onvif_pull_messages(&d, &s, 1, 10, &p)) << p.call.error << camera.refused();
    EXPECT_EQ(std::string::npos, camera.peer().requests().back().body.find("Evil"))
        << "a comment in a parameter is dropped";
  }
}

TEST(OnvifClient, TheFirstXAddrThatAnswersIsTaken) {
  onvtest::OnvifPeer peer([](const Request&) {
    Reply r;
    r.body = onvtest::soap(onvtest::date_time_body(60));
    return r;
  });
  // A closed port: bind one, note it, close it.
  int closed_port = 0;
  {
    onvtest::OnvifPeer gone([](const Request&) { return Reply(); });
    closed_port = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port) + "/onvif/device_service";
  NvrOnvifDevice d;
  d.timeout = 2;
  NvrOnvifDateTime t;
  ASSERT_EQ(kOnvifOk, nvrkit_onvif_open_xaddrs({"not a url", dead, peer.url()}, &d, &t)) << t.call.error;
  EXPECT_EQ(peer.url(), d.url);
  EXPECT_NEAR(60, d.clock_offset, 2);
  NvrOnvifDevice none;
  none.url = "http://given/";
  EXPECT_EQ(kOnvifNoDevice, nvrkit_onvif_open_xaddrs({dead}, &none, &t));
  EXPECT_EQ("http://given/", none.url);
}

// The snapshot through a real lighttpd behind Digest: the image's bytes,
// NUL, CR and LF among them, exactly.
TEST(OnvifClient, SnapshotsArriveByteExactThroughDigest) {
  NVRTEST_START_LIGHTTPD(server);
  std::string image = "\xff\xd8\xff\xe0";
  for (int i = 0; i < 70000; ++i) image += static_cast<char>((i * 7) % 256);
  image += std::string("\r\n\0\0\r\n", 6) + "\xff\xd9";
  for (const char* dir : {"md5", "sha256"}) {
    std::ofstream(server.docroot() + "/" + dir + "/snap.jpg", std::ios::binary) << image;
  }
  struct Case {
    const char* path;
    const char* password;
    int result;
  } const cases[] = {
      {"/md5/snap.jpg", nvrtest::LighttpdServer::kPassword, kOnvifOk},
      {"/md5/snap.jpg", "wrong", kOnvifNotAuthorized},
      {"/md5/none.jpg", nvrtest::LighttpdServer::kPassword, kOnvifHttpStatus},
      // Last: once the host is known to use SHA-256, MD5 is not answered.
      {"/sha256/snap.jpg", nvrtest::LighttpdServer::kPassword, kOnvifOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    NvrOnvifDevice d;
    d.user = nvrtest::LighttpdServer::kUser;
    d.password = c.password;
    NvrOnvifSnapshot snap;
    const std::string uri = "http://127.0.0.1:" + std::to_string(server.port()) + c.path;
    EXPECT_EQ(c.result, nvrkit_onvif_fetch_snapshot(&d, uri, &snap)) << snap.call.error;
    if (c.result != kOnvifOk) continue;
    EXPECT_EQ(image.size(), snap.image.size());
    EXPECT_TRUE(image == snap.image);
  }
  // Under a reply cap smaller than the image, no part of it is handed over.
  const std::size_t cap = nvrkit_reply_cap();
  nvrkit_set_reply_cap(16 * 1024);
  NvrOnvifDevice d;
  d.user = nvrtest::LighttpdServer::kUser;
  d.password = nvrtest::LighttpdServer::kPassword;
  NvrOnvifSnapshot snap;
  EXPECT_EQ(kOnvifReplyTooLarge,
            nvrkit_onvif_fetch_snapshot(
                &d, "http://127.0.0.1:" + std::to_string(server.port()) + "/sha256/snap.jpg", &snap));
  EXPECT_TRUE(snap.image.empty());
  nvrkit_set_reply_cap(cap);
}

}  // namespace

namespace {

// A camera over HTTPS whose certificate the recorder pinned at enrolment.
TEST(OnvifClient, ATlsCameraIsReachedOnlyWithItsPin) {
  nvrtest::TestPki& pki = nvrtest::TestPki::get();
  ASSERT_TRUE(pki.ok()) << pki.error();
  const std::string body = onvtest::soap(info_body());
  nvrtest::TlsScriptServer camera(pki.no_san_cert, [&](int) {
    nvrtest::TlsScriptServer::Reply r;
    r.pieces = {"HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body};
    return r;
  });
  ASSERT_TRUE(camera.listening());
  const std::string right = pki.fingerprint(pki.no_san_cert.cert);
  const std::string wrong = pki.fingerprint(pki.no_san_cert2.cert);
  struct Case {
    const std::string* pin;
    int result;
    int exchange_result;
  } const cases[] = {
      {&right, kOnvifOk, kHttpExchangeOk},
      {&wrong, kOnvifTransportFailed, kHttpExchangeTlsFailed},
  };
  for (const Case& c : cases) {
    NvrOnvifDevice d;
    d.url = "https://127.0.0.1:" + std::to_string(camera.port()) + "/onvif/device_service";
    d.tls.trust = NvrTlsTrust::kPin;
    d.tls.pin = c.pin->c_str();
    NvrOnvifDeviceInfo info;
    EXPECT_EQ(c.result, nvrkit_onvif_get_device_information(&d, &info)) << info.call.error;
    EXPECT_EQ(c.exchange_result, info.call.exchange_result);
    if (c.result == kOnvifOk) {
      EXPECT_EQ("Acme", info.manufacturer);
    }
  }
}

}  // namespace

namespace {

// A camera that asks for an HTTP login as well as the UsernameToken.
TEST(OnvifClient, AnHttpLoginIsAnsweredUnderTheUsernameToken) {
  const std::string basic = "Authorization: Basic YWRtaW46WnE3LW9udmlmLVB3";  // admin:Zq7-onvif-Pw
  onvtest::OnvifPeer peer([&](const Request& r) {
    if (r.head.find(basic) == std::string::npos) {
      Reply reply;
      reply.status = 401;
      reply.headers = "WWW-Authenticate: Basic realm=\"camera\"\r\n";
      return reply;
    }
    return secured(r, 0, info_body());
  });
  // The time first, which such a camera gives only behind its login.
  NvrOnvifDevice clock;
  clock.url = peer.url();
  clock.user = kUser;
  clock.password = kPassword;
  NvrOnvifDateTime t;
  EXPECT_EQ(kOnvifOk, nvrkit_onvif_get_system_date_and_time(&clock, &t)) << t.call.error;
  const std::vector<Request> asked = peer.requests();
  ASSERT_EQ(2u, asked.size());
  EXPECT_EQ(std::string::npos, asked[0].head.find("Authorization:")) << "first asked without credentials";
  EXPECT_EQ(std::string::npos, asked[1].body.find("UsernameToken")) << "then with the login alone";
  struct Case {
    const char* password;
    bool ws_security;
    int result;
    int http_status;
  } const cases[] = {
      {kPassword, true, kOnvifOk, 200},
      {kPassword, false, kOnvifNotAuthorized, 400},  // the login passes; the camera still wants its token
      {"wrong", true, kOnvifNotAuthorized, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password + std::string(c.ws_security ? " with token" : " without token"));
    NvrOnvifDevice d;
    d.url = peer.url();
    d.user = kUser;
    d.password = c.password;
    d.ws_security = c.ws_security;
    NvrOnvifDeviceInfo info;
    EXPECT_EQ(c.result, nvrkit_onvif_get_device_information(&d, &info)) << info.call.error;
    EXPECT_EQ(c.http_status, info.call.http_status);
  }
}

}  // namespace
