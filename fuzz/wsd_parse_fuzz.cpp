// WS-Discovery datagrams as a hostile network sends them: the parser must
// never crash, must keep its limits, must give the same answer twice, and
// what it accepts must survive being written into a probe and read back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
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
    WsdDevice dev;
    wsd::fill_device(e, "192.0.2.1", &dev);
    CHECK(dev.xaddrs.size() == e.xaddrs.size());
    CHECK(dev.endpoint == e.endpoint);
    wsd::fill_device(e, "fe80::1%eth0", &dev);
    CHECK(dev.xaddrs.size() == e.xaddrs.size());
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
