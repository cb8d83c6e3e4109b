// Readers of each ONVIF call's answer, from a parsed Envelope into the
// public result structures. They return kOnvifOk, or kOnvifMalformed when
// the answer element is missing; addresses are left as sent (the calls
// rewrite them). Internal; the fuzz harness and the tests drive them.
#ifndef NVRKIT_CAMERA_ONVIF_READ_H
#define NVRKIT_CAMERA_ONVIF_READ_H

#include <string>
#include <vector>

#include "camera/onvif_soap.h"
#include "nvrkit/onvif.h"

namespace nvrkit {
namespace onvif {

int read_date_time(const Envelope& e, NvrOnvifDateTime* out);
int read_device_info(const Envelope& e, NvrOnvifDeviceInfo* out);
int read_services(const Envelope& e, NvrOnvifServices* out);
int read_capabilities(const Envelope& e, NvrOnvifServices* out);
int read_scopes(const Envelope& e, NvrOnvifScopes* out);
int read_network_interfaces(const Envelope& e, NvrOnvifNetworkInterfaces* out);
int read_profiles(const Envelope& e, bool media2, NvrOnvifProfiles* out);
int read_uri(const Envelope& e, bool media2, const char* response, NvrOnvifUri* out);
int read_event_properties(const Envelope& e, NvrOnvifEventProperties* out);
int read_subscription(const Envelope& e, NvrOnvifSubscription* out);
/// The reference parameters of CreatePullPointSubscriptionResponse's
/// SubscriptionReference as header blocks (reference_header), under the
/// bounds of NvrOnvifPullPoint; kOnvifReplyTooLarge past them.
int read_reference_parameters(const Envelope& e, std::vector<std::string>* out);
int read_pull(const Envelope& e, int message_limit, NvrOnvifPull* out);
/// RenewResponse: its times go into `sub`.
int read_renew(const Envelope& e, NvrOnvifSubscription* sub);

/// True when a fault tells that the credentials or the message's time were
/// refused (ter:NotAuthorized, wsse:FailedAuthentication,
/// wsse:MessageExpired, ...; or, in a fault without a subcode, a reason
/// that speaks of an expired or too old message).
bool refusal(const NvrOnvifFault& fault);

/// A topic path "P:A/B/C" resolved at `node` into the form of
/// NvrOnvifEventProperties::topics.
std::string topic_name(pugi::xml_node node, const std::string& path);

}  // namespace onvif
}  // namespace nvrkit

#endif
