// WS-Discovery datagrams as a hostile network sends them: the parser must
// never crash, must keep its limits, must give the same answer twice, and
// what it accepts must survive being written into a probe and read back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "net/address.h"
#include "netdiag/wsd_message.h"

namespace wsd = nvrkit::wsd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  wsd::Message m;
  wsd::Drop d = wsd::parse(text, size, &m);
  wsd::Message again;
  CHECK(wsd::parse(text, size, &again) == d);
  if (size > kWsdMaxDatagram) CHECK(d == wsd::Drop::kOversized);
  if (d != wsd::Drop::kNone) return 0;
  CHECK(m.entries.size() <= wsd::kMaxEntries);
  CHECK(m.message_id.size() <= wsd::kMaxText && m.relates_to.size() <= wsd::kMaxText);
  CHECK(again.entries.size() == m.entries.size());
  if (m.kind == wsd::Kind::kHello || m.kind == wsd::Kind::kBye || m.kind == wsd::Kind::kProbe)
    CHECK(m.entries.size() == 1);
  for (const wsd::Entry& e : m.entries) {
    CHECK(e.types.size() <= wsd::kMaxItems && e.scopes.size() <= wsd::kMaxItems &&
          e.xaddrs.size() <= wsd::kMaxItems);
    CHECK(e.endpoint.size() <= wsd::kMaxText);
    if (m.kind != wsd::Kind::kProbe) CHECK(!e.endpoint.empty());
    // Every XAddr is kept but a URL whose authority the address layer
    // refuses (a host outside the host grammar, a bad port): whatever the
    // sender's address, and every kept URL reads back as a URL.
    size_t kept = 0;
    for (const std::string& x : e.xaddrs) {
      nvrkit::net::UrlParts url;
      if (x.find("://") == std::string::npos || nvrkit::net::parse_url(x.c_str(), &url)) ++kept;
    }
    for (const char* from : {"192.0.2.1", "fe80::1%eth0"}) {
      WsdDevice dev;
      wsd::fill_device(e, from, &dev);
      CHECK(dev.xaddrs.size() == kept);
      CHECK(dev.endpoint == e.endpoint);
      for (const std::string& x : dev.xaddrs) {
        nvrkit::net::UrlParts url;
        CHECK(x.find("://") == std::string::npos || nvrkit::net::parse_url(x.c_str(), &url));
      }
    }
    // What was read, written into a probe and read back, is the same.
    const std::string probe = wsd::build_probe("urn:uuid:x", e.types, e.scopes);
    wsd::Message back;
    CHECK(wsd::parse(probe.data(), probe.size(), &back) == wsd::Drop::kNone);
    CHECK(back.kind == wsd::Kind::kProbe && back.entries.size() == 1);
    CHECK(back.entries[0].scopes == e.scopes);
    CHECK(back.entries[0].types == e.types);
  }
  return 0;
}
