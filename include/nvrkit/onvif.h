// ONVIF client: a camera's device, media and event services over SOAP 1.2,
// with WS-Security UsernameToken (PasswordDigest) and the camera's clock
// offset, through nvrkit_http_exchange (nvrkit/http_exchange.h): its trust
// rules, Basic and Digest, TLS, the call's time-out and the reply cap.
//
// Replies are parsed with pugixml, by namespace URI and never by prefix.
// One allowance for captured camera replies: an element whose prefix is
// declared nowhere in scope (e.g. "SOAP-ENV:Body" with no xmlns:SOAP-ENV)
// is taken as the SOAP 1.2 element of its local name where that element
// belongs (Envelope at the root; Header and Body under it; Fault, Code,
// Value, Subcode, Reason, Text and Detail within a Fault). A prefix bound
// to another URI is never taken as SOAP's, and every answer element is
// matched by its namespace URI alone.
// Unknown elements and vendor extensions are ignored, and a missing optional
// field is left empty (0 for numbers). A reply is refused as
// kOnvifReplyTooLarge before it is parsed when it passes the reply cap or
// holds more than twice kOnvifMaxElements '<' (or four times as many '='),
// so the parser's memory stays a small multiple of the bound whatever the
// cap; and after it is parsed, before any value is read, when it nests
// elements deeper than kOnvifMaxDepth, holds more than kOnvifMaxElements
// elements or attributes, or more than 256 attributes on one element. A
// document type declaration is refused as kOnvifMalformed. Every text taken
// from a reply is cut at kOnvifMaxText bytes.
//
// The password and the digest never reach the log; every peer text that
// reaches it is escaped (control bytes as \xHH) and cut.
#ifndef NVRKIT_ONVIF_H
#define NVRKIT_ONVIF_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nvrkit/export.h"
#include "nvrkit/tls.h"

/// Results of the nvrkit_onvif_* calls (also in NvrOnvifCall::result).
enum NvrOnvifResult : int {
  kOnvifOk = 0,
  kOnvifBadArgument = -1,      ///< the device URL, an address or an argument is unusable
  kOnvifTransportFailed = -2,  ///< the exchange failed: NvrOnvifCall::exchange_result says how
  kOnvifHttpStatus = -3,       ///< an HTTP status other than 200 with no SOAP fault in its body
  kOnvifFault = -4,            ///< a SOAP fault: NvrOnvifCall::fault holds it
  /// The camera refused the credentials: ter:NotAuthorized or a message-age
  /// fault that a refreshed clock offset did not mend, or an HTTP 401 that
  /// was not answered (or answered and refused again).
  kOnvifNotAuthorized = -5,
  kOnvifMalformed = -6,      ///< the reply is not a SOAP 1.2 envelope holding the expected answer
  kOnvifReplyTooLarge = -7,  ///< the reply passes the reply cap, kOnvifMaxDepth or kOnvifMaxElements
  kOnvifNotOffered = -8,     ///< the camera offers no such service (e.g. no Media2, no events)
  kOnvifNoDevice = -9,       ///< none of the addresses given answered as an ONVIF device
};

/// Deepest element nesting a reply may have (the envelope counts as 1).
constexpr int kOnvifMaxDepth = 64;
/// Most elements a reply may hold.
constexpr std::size_t kOnvifMaxElements = 100000;
/// Longest text kept from one field of a reply; longer ones are cut there.
constexpr std::size_t kOnvifMaxText = 4096;
/// Longest fault code, subcode and reason kept (after escaping).
constexpr std::size_t kOnvifMaxFaultText = 256;
/// Most notifications one PullMessages keeps; a larger message limit is cut
/// to this, and notifications past the limit in a reply are dropped and
/// counted.
constexpr int kOnvifMaxMessagesPerPull = 256;
/// Most source plus data items kept per notification; further ones are
/// dropped.
constexpr std::size_t kOnvifMaxItems = 32;
/// Most topics GetEventProperties keeps.
constexpr std::size_t kOnvifMaxTopics = 1024;
/// Longest PullMessages time-out taken, in seconds (a longer one is cut).
constexpr int kOnvifMaxPullSeconds = 60;
/// Most reference parameters a pull point's endpoint reference may carry.
constexpr std::size_t kOnvifMaxReferenceParameters = 16;
/// Most bytes the header blocks of all reference parameters may take.
constexpr std::size_t kOnvifMaxReferenceBytes = 4096;
/// Deepest nesting of one reference parameter (the parameter counts as 1).
constexpr int kOnvifMaxReferenceDepth = 8;
/// A refreshed clock offset that moves by more than this many seconds
/// justifies one retry of a refused call.
constexpr int kOnvifClockSlack = 5;

/// A SOAP fault, as the camera sent it. `code` and `subcode` are qualified
/// names in Clark notation, "{namespace-URI}Local" (the prefix resolved in
/// the fault's scope; a name whose prefix is unknown is kept as sent);
/// `reason` is the first Reason Text. All three are escaped (control bytes
/// as \xHH) and cut at kOnvifMaxFaultText bytes.
struct NvrOnvifFault {
  std::string code;     ///< e.g. "{http://www.w3.org/2003/05/soap-envelope}Sender"
  std::string subcode;  ///< the first Subcode, e.g. "{http://www.onvif.org/ver10/error}NotAuthorized"
  /// The nested Subcode inside that one, when present (e.g. ter:NoProfile
  /// inside ter:InvalidArgVal); empty otherwise.
  std::string detail_subcode;
  std::string reason;
};

/// How one call went: every result structure below begins with one.
struct NvrOnvifCall {
  int result = kOnvifOk;    ///< NvrOnvifResult
  int exchange_result = 0;  ///< NvrHttpExchangeResult of the last exchange (nvrkit/http_exchange.h)
  int http_status = 0;      ///< the last reply's HTTP status; 0 when none arrived
  NvrOnvifFault fault;      ///< set when result is kOnvifFault or kOnvifNotAuthorized by a fault
  /// True when a refused call led to a fresh GetSystemDateAndTime (whether
  /// or not the call was retried).
  bool clock_refreshed = false;
  /// True when the call was sent a second time after the clock offset moved
  /// by more than kOnvifClockSlack seconds.
  bool retried = false;
  /// Why the call failed, for a person (peer text escaped); empty on success.
  std::string error;
};

/// The camera and how to reach it. The caller fills the first part; the
/// calls fill the rest. One handle is used by one thread at a time.
struct NvrOnvifDevice {
  /// The device service URL, "http://host[:port]/path" or https (TLS with
  /// `tls`). The host may be a name, a dotted address or a bracketed IPv6
  /// address with its zone ("[fe80::1%25eth1]").
  std::string url;
  std::string user;      ///< empty: no WS-Security header and no HTTP credentials
  std::string password;  ///< never logged
  /// Used for https URLs; its pointers must stay valid while the handle is used.
  NvrTlsOptions tls;
  /// Seconds for each call, its clock refresh and retry included (a pull:
  /// plus its wait); 0 or less means 5.
  int timeout = 5;
  /// Add a WS-Security UsernameToken when `user` is set; false sends the
  /// credentials at the HTTP layer only.
  bool ws_security = true;
  /// On ter:NotAuthorized or a message-age fault, learn the clock offset
  /// again and retry once when it moved (see nvrkit_onvif_call).
  bool refresh_clock = true;

  /// The camera's UTC less ours, in seconds, as last learnt by
  /// nvrkit_onvif_get_system_date_and_time. Created = our UTC + this.
  long long clock_offset = 0;
  bool clock_known = false;  ///< the offset was learnt at least once
  /// Service addresses learnt by nvrkit_onvif_get_services (already
  /// rewritten to the reached host); empty until then.
  std::string media_url;
  std::string media2_url;
  std::string events_url;
  bool services_known = false;
};

/// A service address whose host was not the one reached gets that host,
/// keeping its scheme, port and path; `original` then holds the address as
/// sent and `rewritten` is true (and a line is logged).
struct NvrOnvifAddress {
  std::string url;
  std::string original;
  bool rewritten = false;
};

/// GetSystemDateAndTime.
struct NvrOnvifDateTime {
  NvrOnvifCall call;
  long long camera_utc = 0;    ///< the camera's UTC, seconds since the epoch
  long long local_utc = 0;     ///< ours when the reply arrived
  long long offset = 0;        ///< camera_utc - local_utc
  std::string date_time_type;  ///< "NTP" or "Manual", as sent
  std::string time_zone;       ///< the POSIX TZ text, as sent
};

/// GetDeviceInformation.
struct NvrOnvifDeviceInfo {
  NvrOnvifCall call;
  std::string manufacturer;
  std::string model;
  std::string firmware_version;
  std::string serial_number;
  std::string hardware_id;
};

/// One service of GetServices, or one capability section of GetCapabilities.
struct NvrOnvifService {
  std::string ns;  ///< namespace URI, e.g. "http://www.onvif.org/ver10/media/wsdl"
  NvrOnvifAddress address;
  int version_major = 0;
  int version_minor = 0;
  /// The Capabilities element's attributes and leaf elements, flattened to
  /// "Element.attribute" (or "Element" for a leaf's text) and value, in
  /// document order, e.g. {"StreamingCapabilities.RTP_RTSP_TCP", "true"}.
  std::vector<std::pair<std::string, std::string>> capabilities;
};

/// GetServices (or, when the camera does not know it, GetCapabilities).
struct NvrOnvifServices {
  NvrOnvifCall call;
  std::vector<NvrOnvifService> services;
  bool from_capabilities = false;  ///< GetServices failed and GetCapabilities answered
  bool rewritten = false;          ///< at least one address was rewritten
  /// The addresses of the services the client uses; empty when not offered.
  std::string device_url;
  std::string media_url;
  std::string media2_url;
  std::string events_url;
};

/// GetScopes.
struct NvrOnvifScopes {
  NvrOnvifCall call;
  /// Each scope URI and its definition ("Fixed" or "Configurable").
  std::vector<std::pair<std::string, std::string>> scopes;
};

/// One network interface of GetNetworkInterfaces.
struct NvrOnvifNetworkInterface {
  std::string token;
  bool enabled = false;
  std::string name;
  std::string hw_address;
  int mtu = 0;
  bool ipv4_enabled = false;
  bool ipv4_dhcp = false;
  /// IPv4 addresses with prefix length, "10.0.0.5/24": manual, then from DHCP,
  /// then link-local.
  std::vector<std::string> ipv4_addresses;
};

/// GetNetworkInterfaces.
struct NvrOnvifNetworkInterfaces {
  NvrOnvifCall call;
  std::vector<NvrOnvifNetworkInterface> interfaces;
};

/// Video encodings a profile may name.
enum class NvrOnvifEncoding : int { kUnknown = 0, kH264 = 1, kH265 = 2, kJpeg = 3, kMpeg4 = 4 };

/// Which media service a call uses.
enum class NvrOnvifMedia : int {
  kAuto = 0,    ///< Media2 when the camera offers it, else Media
  kMedia1 = 1,  ///< Media (ver10)
  kMedia2 = 2,  ///< Media2 (ver20); kOnvifNotOffered when not offered
};

/// One media profile.
struct NvrOnvifProfile {
  std::string token;
  std::string name;
  bool fixed = false;
  NvrOnvifEncoding encoding = NvrOnvifEncoding::kUnknown;
  std::string encoding_name;  ///< as sent ("H264", "H265", "JPEG", ...)
  int width = 0;
  int height = 0;
  double frame_rate = 0;  ///< frames per second (FrameRateLimit)
  int bitrate_kbps = 0;   ///< BitrateLimit, kbit/s
  std::string video_source_token;
  std::string video_encoder_token;
};

/// GetProfiles.
struct NvrOnvifProfiles {
  NvrOnvifCall call;
  bool media2 = false;  ///< the profiles came from Media2
  std::vector<NvrOnvifProfile> profiles;
};

/// How a stream is carried.
enum class NvrOnvifTransport : int {
  kRtspUdp = 0,   ///< RTSP with RTP over UDP
  kRtspTcp = 1,   ///< RTP interleaved in the RTSP connection
  kRtspHttp = 2,  ///< RTSP tunnelled over HTTP
};

/// GetStreamUri and GetSnapshotUri.
struct NvrOnvifUri {
  NvrOnvifCall call;
  NvrOnvifAddress address;  ///< the URI, rewritten like a service address
  bool invalid_after_connect = false;
  bool invalid_after_reboot = false;
  std::string timeout;  ///< the validity as sent (an xs:duration), e.g. "PT0S"
};

/// A snapshot's image.
struct NvrOnvifSnapshot {
  NvrOnvifCall call;
  std::string content_type;
  std::string image;  ///< the body's bytes exactly
};

/// GetEventProperties.
struct NvrOnvifEventProperties {
  NvrOnvifCall call;
  /// Each leaf topic of the topic set, in document order, as
  /// "tns1:A/B/C" for the ONVIF topic namespace
  /// (http://www.onvif.org/ver10/topics) and "{namespace-URI}A/B/C" for any
  /// other; at most kOnvifMaxTopics.
  std::vector<std::string> topics;
  std::vector<std::string> topic_expression_dialects;
  std::vector<std::string> message_content_filter_dialects;
};

/// A pull-point subscription.
struct NvrOnvifSubscription {
  NvrOnvifCall call;
  NvrOnvifAddress address;  ///< the subscription's address, rewritten like a service address
  /// The camera's times, seconds since the epoch in the camera's clock (0
  /// when not sent): its current time and when the subscription ends.
  long long current_time = 0;
  long long termination_time = 0;
  /// termination_time in our clock (less the clock offset); 0 when not sent.
  long long termination_local = 0;
};

/// A pull-point subscription with the reference parameters of its endpoint
/// reference (wsa:ReferenceParameters of the SubscriptionReference, either
/// WS-Addressing version), which many cameras use to tell their
/// subscriptions apart. The overloads of the event calls that take one send
/// each parameter as a SOAP header block marked
/// wsa:IsReferenceParameter="true" (2005/08) on every message to the
/// subscription, beside wsa:Action and wsa:To; those taking an
/// NvrOnvifSubscription send none.
struct NvrOnvifPullPoint : NvrOnvifSubscription {
  /// Each parameter as the header block sent: the element re-serialised
  /// from the parsed reply (never the reply's bytes), its text and
  /// attribute values escaped, comments and processing instructions
  /// dropped, with declarations on it for the prefixes it uses that the
  /// reply declared outside it. At most kOnvifMaxReferenceParameters,
  /// kOnvifMaxReferenceBytes together, each at most kOnvifMaxReferenceDepth
  /// deep. A caller may fill it for a subscription learnt elsewhere; its
  /// texts are sent as they stand.
  std::vector<std::string> reference_parameters;
};

/// A notification's motion meaning, for the motion topics
/// tns1:RuleEngine/CellMotionDetector/Motion (data item IsMotion) and
/// tns1:VideoSource/MotionAlarm (data item State).
enum class NvrOnvifMotion : int {
  kNone = 0,  ///< not a motion topic, or no boolean item of that name
  kOn = 1,
  kOff = 2,
};

/// One notification.
struct NvrOnvifNotification {
  std::string topic;      ///< in the form of NvrOnvifEventProperties::topics
  std::string utc_time;   ///< the Message's UtcTime attribute as sent
  long long utc = 0;      ///< that time in seconds since the epoch; 0 when absent or unreadable
  std::string operation;  ///< PropertyOperation: "Initialized", "Changed", "Deleted" or empty
  std::vector<std::pair<std::string, std::string>> source;  ///< SimpleItem Name and Value
  std::vector<std::pair<std::string, std::string>> data;
  NvrOnvifMotion motion = NvrOnvifMotion::kNone;
  std::string producer;  ///< the ProducerReference address, when sent
};

/// PullMessages.
struct NvrOnvifPull {
  NvrOnvifCall call;
  std::vector<NvrOnvifNotification> messages;  ///< at most the message limit
  unsigned dropped = 0;                        ///< notifications past the limit, not kept
  long long current_time = 0;                  ///< as in NvrOnvifSubscription
  long long termination_time = 0;              ///< as in NvrOnvifSubscription
};

/// The PasswordDigest of the UsernameToken profile:
/// Base64(SHA-1(nonce + created + password)), with `nonce` the raw nonce
/// bytes (not Base64) and `created` the text of the Created element.
NVRKIT_API std::string nvrkit_onvif_password_digest(const std::string& nonce, const std::string& created,
                                                    const std::string& password);

/// The time `utc` (seconds since the epoch) as an xs:dateTime in UTC,
/// "2026-12-31T19:30:00Z": the form of Created.
NVRKIT_API std::string nvrkit_onvif_format_time(long long utc);

/// Reads an xs:dateTime ("2026-12-31T19:30:00Z", fractions of a second,
/// a "+01:00" offset, or none: UTC) into seconds since the epoch. False
/// (and `utc` untouched) when it is not one.
NVRKIT_API bool nvrkit_onvif_parse_time(const std::string& text, long long* utc);

/// The WS-Security header element for `user` and `password` with the nonce
/// bytes `nonce` and the time `created` (as nvrkit_onvif_format_time
/// writes it): a wsse:Security holding a UsernameToken with Username,
/// Password (PasswordDigest), Nonce (Base64) and wsu:Created. XML-escaped.
NVRKIT_API std::string nvrkit_onvif_security_header(const std::string& user, const std::string& password,
                                                    const std::string& nonce, const std::string& created);

/// Sends one SOAP 1.2 request to `address` (a service URL; empty: the
/// device URL): `body` is the content of the Body element, `action` the
/// SOAP action (sent in the Content-Type's action parameter). With
/// credentials, the envelope carries a fresh UsernameToken (16 random
/// nonce bytes, Created = our UTC + the clock offset), and the exchange
/// answers an HTTP 401 with Basic or Digest under the library's trust rules.
/// A reply of status 200 with a SOAP Body is kOnvifOk and `reply` gets the
/// whole envelope; a SOAP fault (any status) is kOnvifFault, or
/// kOnvifNotAuthorized when its subcode (or the one nested in it) is
/// ter:NotAuthorized, wsse:FailedAuthentication, wsse:MessageExpired,
/// wsse:InvalidSecurity or wsse:InvalidSecurityToken, or when it has no
/// subcode and its reason speaks of an expired or too old message (a fault
/// with another subcode is that fault, whatever its reason). On such a refusal
/// with `refresh_clock` and credentials, GetSystemDateAndTime is asked
/// again; when the offset moved by more than kOnvifClockSlack seconds the
/// call is sent once more, otherwise the refusal stands. The whole call
/// ends within the handle's time-out; each reply is bounded by the reply
/// cap. Returns
/// NvrOnvifResult, also in `call->result`.
NVRKIT_API int nvrkit_onvif_call(NvrOnvifDevice* device, const std::string& address,
                                 const std::string& action, const std::string& body, NvrOnvifCall* call,
                                 std::string* reply);

/// GetSystemDateAndTime on the device URL, sent without credentials (and,
/// when the camera answers that with HTTP 401, once more with the HTTP
/// login alone, never a UsernameToken); sets the handle's clock offset (and
/// clock_known) from the camera's UTC.
NVRKIT_API int nvrkit_onvif_get_system_date_and_time(NvrOnvifDevice* device, NvrOnvifDateTime* out);

/// Tries each of `xaddrs` (WsdDevice::xaddrs, in order) with
/// GetSystemDateAndTime, and takes the first that answers as a SOAP
/// endpoint (a reply or a fault) as the handle's URL, with its clock
/// offset. kOnvifNoDevice when none answers; `out` then describes the last
/// attempt. Each attempt is bounded by the handle's time-out.
NVRKIT_API int nvrkit_onvif_open_xaddrs(const std::vector<std::string>& xaddrs, NvrOnvifDevice* device,
                                        NvrOnvifDateTime* out);

/// GetDeviceInformation.
NVRKIT_API int nvrkit_onvif_get_device_information(NvrOnvifDevice* device, NvrOnvifDeviceInfo* out);

/// GetServices with IncludeCapability; when the camera answers it with a
/// fault, an HTTP error or no GetServicesResponse, GetCapabilities
/// (Category All). At most 64 services, each with at most 256 capability
/// entries, are kept. Addresses naming
/// another host than the device URL's are rewritten to it. Stores the media,
/// media2 and events addresses in the handle (services_known).
NVRKIT_API int nvrkit_onvif_get_services(NvrOnvifDevice* device, NvrOnvifServices* out);

/// GetScopes.
NVRKIT_API int nvrkit_onvif_get_scopes(NvrOnvifDevice* device, NvrOnvifScopes* out);

/// GetNetworkInterfaces.
NVRKIT_API int nvrkit_onvif_get_network_interfaces(NvrOnvifDevice* device, NvrOnvifNetworkInterfaces* out);

/// GetProfiles from the media service `media` chooses. The media and event
/// calls call nvrkit_onvif_get_services first when the handle does not know
/// the services yet (its failure is theirs).
NVRKIT_API int nvrkit_onvif_get_profiles(NvrOnvifDevice* device, NvrOnvifMedia media, NvrOnvifProfiles* out);

/// GetStreamUri for `profile_token` over `transport` (unicast). Media:
/// StreamSetup RTP-Unicast with the Protocol UDP, RTSP or HTTP; Media2:
/// Protocol RtspUnicast, RTSP or RtspOverHttp.
NVRKIT_API int nvrkit_onvif_get_stream_uri(NvrOnvifDevice* device, NvrOnvifMedia media,
                                           const std::string& profile_token, NvrOnvifTransport transport,
                                           NvrOnvifUri* out);

/// GetSnapshotUri for `profile_token`.
NVRKIT_API int nvrkit_onvif_get_snapshot_uri(NvrOnvifDevice* device, NvrOnvifMedia media,
                                             const std::string& profile_token, NvrOnvifUri* out);

/// Fetches the image at `uri` (http or https; https with the handle's TLS
/// options) with a GET through nvrkit_http_exchange, answering Basic or
/// Digest with the handle's credentials, under the reply cap and the
/// handle's time-out. kOnvifOk only for status 200; the body is the image's
/// bytes exactly. Other statuses are kOnvifHttpStatus (kOnvifNotAuthorized
/// for 401).
NVRKIT_API int nvrkit_onvif_fetch_snapshot(NvrOnvifDevice* device, const std::string& uri,
                                           NvrOnvifSnapshot* out);

/// GetEventProperties on the events service.
NVRKIT_API int nvrkit_onvif_get_event_properties(NvrOnvifDevice* device, NvrOnvifEventProperties* out);

/// CreatePullPointSubscription with InitialTerminationTime PT<seconds>S
/// (`initial_seconds` 0 or less: none sent, the camera's default). The
/// endpoint reference's reference parameters are not kept (a line is logged
/// when it carries any); the NvrOnvifPullPoint overload keeps them.
NVRKIT_API int nvrkit_onvif_create_pull_point(NvrOnvifDevice* device, int initial_seconds,
                                              NvrOnvifSubscription* out);

/// CreatePullPointSubscription as above, keeping the reference parameters
/// of the subscription's endpoint reference in `out`. More parameters than
/// kOnvifMaxReferenceParameters, or one past kOnvifMaxReferenceDepth, or
/// more than kOnvifMaxReferenceBytes of them, are kOnvifReplyTooLarge (the
/// subscription is then not used; the camera ends it at its term).
NVRKIT_API int nvrkit_onvif_create_pull_point(NvrOnvifDevice* device, int initial_seconds,
                                              NvrOnvifPullPoint* out);

/// PullMessages on `subscription` with Timeout PT<timeout_seconds>S (cut to
/// 1..kOnvifMaxPullSeconds) and MessageLimit `message_limit` (cut to
/// 1..kOnvifMaxMessagesPerPull). The exchange may last the handle's
/// time-out plus the pull's time-out, no longer: a camera that holds the
/// reply past it ends the call as kOnvifTransportFailed. At most
/// `message_limit` notifications are kept (the rest counted in `dropped`),
/// each with at most kOnvifMaxItems items and every text at most
/// kOnvifMaxText bytes. Every text kept is a piece of the reply, save the
/// topic's namespace (at most kOnvifMaxText a notification), so a pull's
/// result holds no more than the reply (at most nvrkit_reply_cap()) plus
/// kOnvifMaxText per notification, and the call frees the reply before it
/// returns. Updates the subscription's
/// termination time when the reply carries one.
NVRKIT_API int nvrkit_onvif_pull_messages(NvrOnvifDevice* device, NvrOnvifSubscription* subscription,
                                          int timeout_seconds, int message_limit, NvrOnvifPull* out);

/// PullMessages as above, with the pull point's reference parameters as
/// header blocks.
NVRKIT_API int nvrkit_onvif_pull_messages(NvrOnvifDevice* device, NvrOnvifPullPoint* subscription,
                                          int timeout_seconds, int message_limit, NvrOnvifPull* out);

/// Renew on `subscription` with TerminationTime PT<seconds>S; updates its
/// termination time from the reply. kOnvifMalformed when the reply holds no
/// RenewResponse.
NVRKIT_API int nvrkit_onvif_renew(NvrOnvifDevice* device, NvrOnvifSubscription* subscription, int seconds,
                                  NvrOnvifCall* call);

/// Renew as above, with the pull point's reference parameters as header
/// blocks.
NVRKIT_API int nvrkit_onvif_renew(NvrOnvifDevice* device, NvrOnvifPullPoint* subscription, int seconds,
                                  NvrOnvifCall* call);

/// Unsubscribe on `subscription`.
NVRKIT_API int nvrkit_onvif_unsubscribe(NvrOnvifDevice* device, const NvrOnvifSubscription& subscription,
                                        NvrOnvifCall* call);

/// Unsubscribe as above, with the pull point's reference parameters as
/// header blocks.
NVRKIT_API int nvrkit_onvif_unsubscribe(NvrOnvifDevice* device, const NvrOnvifPullPoint& subscription,
                                        NvrOnvifCall* call);

/// The text name of an NvrOnvifResult ("kOnvifFault"), or "unknown".
NVRKIT_API const char* nvrkit_onvif_result_name(int result);

#endif
