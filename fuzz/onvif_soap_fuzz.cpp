// ONVIF replies as a hostile camera sends them: the envelope's bounds and
// every reader must never crash, must keep their limits, and must give
// the same answer twice.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "camera/onvif_read.h"
#include "camera/onvif_soap.h"
#include "check.h"

namespace onvif = nvrkit::onvif;

namespace {

void check_call(const NvrOnvifCall& c) {
  CHECK(c.fault.code.size() <= kOnvifMaxFaultText && c.fault.subcode.size() <= kOnvifMaxFaultText &&
        c.fault.detail_subcode.size() <= kOnvifMaxFaultText && c.fault.reason.size() <= kOnvifMaxFaultText);
}

void check_text(const std::string& t) { CHECK(t.size() <= kOnvifMaxText); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  onvif::Envelope e;
  const int rc = e.load(text, size);
  onvif::Envelope again;
  CHECK(again.load(text, size) == rc);
  CHECK(rc == kOnvifOk || rc == kOnvifMalformed || rc == kOnvifReplyTooLarge);
  if (rc != kOnvifOk) return 0;
  CHECK(e.body());

  NvrOnvifFault f;
  if (e.fault(&f)) {
    NvrOnvifCall c;
    c.fault = f;
    check_call(c);
    // Escaped: no control byte survives.
    for (const std::string* s : {&f.code, &f.subcode, &f.reason})
      for (unsigned char ch : *s) CHECK(ch >= 0x20 && ch != 0x7f);
    onvif::refusal(f);
  }

  NvrOnvifDateTime dt;
  onvif::read_date_time(e, &dt);
  NvrOnvifDeviceInfo info;
  if (onvif::read_device_info(e, &info) == kOnvifOk) check_text(info.manufacturer);
  NvrOnvifServices services;
  onvif::read_services(e, &services);
  NvrOnvifServices caps;
  onvif::read_capabilities(e, &caps);
  for (const NvrOnvifServices* s : {&services, &caps}) {
    CHECK(s->services.size() <= 64);
    for (const NvrOnvifService& svc : s->services) {
      CHECK(svc.capabilities.size() <= 256);
      for (const auto& kv : svc.capabilities) {
        check_text(kv.first);
        check_text(kv.second);
      }
      check_text(svc.address.url);
    }
  }
  NvrOnvifScopes scopes;
  onvif::read_scopes(e, &scopes);
  NvrOnvifNetworkInterfaces nics;
  onvif::read_network_interfaces(e, &nics);
  for (bool media2 : {false, true}) {
    NvrOnvifProfiles p;
    onvif::read_profiles(e, media2, &p);
    for (const NvrOnvifProfile& pr : p.profiles) CHECK(pr.frame_rate >= 0);
    NvrOnvifUri u;
    onvif::read_uri(e, media2, "GetStreamUriResponse", &u);
    check_text(u.address.url);
  }
  NvrOnvifEventProperties props;
  onvif::read_event_properties(e, &props);
  CHECK(props.topics.size() <= kOnvifMaxTopics);
  for (const std::string& t : props.topics) check_text(t);
  NvrOnvifSubscription sub;
  onvif::read_subscription(e, &sub);
  std::vector<std::string> params;
  if (onvif::read_reference_parameters(e, &params) == kOnvifOk) {
    CHECK(params.size() <= kOnvifMaxReferenceParameters);
    std::size_t bytes = 0;
    for (const std::string& p : params) {
      bytes += p.size();
      // Each block is one element that parses again on its own.
      pugi::xml_document block;
      CHECK(block.load_buffer(p.data(), p.size()));
      CHECK(block.first_child() == block.last_child());
    }
    CHECK(bytes <= kOnvifMaxReferenceBytes);
  } else {
    CHECK(params.empty());
  }
  for (int limit : {1, 7}) {
    NvrOnvifPull pull;
    if (onvif::read_pull(e, limit, &pull) != kOnvifOk) continue;
    CHECK(pull.messages.size() <= static_cast<size_t>(limit));
    for (const NvrOnvifNotification& n : pull.messages) {
      CHECK(n.source.size() + n.data.size() <= kOnvifMaxItems);
      check_text(n.topic);
    }
  }
  onvif::read_renew(e, &sub);
  return 0;
}
