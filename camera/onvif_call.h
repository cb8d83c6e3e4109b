// One SOAP call of the ONVIF client, for the device, media and event
// calls: the envelope with its security header, the exchange, the reply
// parsed and classified, the clock refresh and its one retry. Internal.
#ifndef NVRKIT_CAMERA_ONVIF_CALL_H
#define NVRKIT_CAMERA_ONVIF_CALL_H

#include <cstdint>
#include <string>

#include "camera/onvif_soap.h"
#include "nvrkit/onvif.h"

namespace nvrkit {
namespace onvif {

struct CallOptions {
  bool addressing = false;  // add wsa:Action and wsa:To (the event calls)
  bool credentials = true;  // false: neither a UsernameToken nor HTTP credentials
  bool token = true;        // false: HTTP credentials only
  int extra_seconds = 0;    // added to the handle's time-out (a pull's wait)
  std::string headers;      // further header blocks, after wsa:To (reference parameters)
};

/// Sends `body` as `action` to `address` (empty: the device URL). kOnvifOk
/// with `env` holding the reply's envelope, or the failure in `call`.
int soap_call(NvrOnvifDevice* device, const std::string& address, const std::string& action,
              const std::string& body, const CallOptions& options, NvrOnvifCall* call, Envelope* env,
              std::string* raw = nullptr);

/// The device URL parsed; false (with `call` set to kOnvifBadArgument) when
/// it is unusable.
bool device_url(const NvrOnvifDevice& device, Url* url, NvrOnvifCall* call);

/// Learns the services when the handle does not know them yet.
int ensure_services(NvrOnvifDevice* device, NvrOnvifCall* call);

/// Our UTC, seconds since the epoch.
long long now_utc();

/// Sets `call` to `result` with a message for a person.
int fail(NvrOnvifCall* call, int result, const std::string& error);

/// The answer element the reply must hold, or kOnvifMalformed in `call`.
pugi::xml_node expect_answer(const Envelope& env, const char* ns, const char* local, NvrOnvifCall* call);

}  // namespace onvif
}  // namespace nvrkit

#endif
