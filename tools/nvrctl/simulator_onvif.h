// The camera simulator's ONVIF side: the device, media (ver10), media2
// (ver20) and events services over SOAP 1.2, with WS-Security
// UsernameToken checking, a camera clock that may be off, pull-point
// subscriptions that expire, motion events and a JPEG snapshot.
//
// Paths (all POST, SOAP 1.2, application/soap+xml):
//   /onvif/device_service       tds: GetSystemDateAndTime, GetDeviceInformation,
//                               GetServices, GetCapabilities, GetScopes,
//                               GetNetworkInterfaces
//   /onvif/media_service        trt: GetProfiles, GetVideoSources,
//                               GetStreamUri, GetSnapshotUri
//   /onvif/media2_service       tr2: GetProfiles, GetVideoSourceConfigurations,
//                               GetStreamUri, GetSnapshotUri
//   /onvif/event_service        tev: GetEventProperties, CreatePullPointSubscription
//   /onvif/subscription/N       tev: PullMessages; wsnt: Renew, Unsubscribe
// and GET /onvif/snapshot.jpg, the JPEG (behind the camera's HTTP
// authorisation, as the other pages).
//
// Faults (SOAP 1.2, HTTP 400 for env:Sender, 500 for env:Receiver):
//   env:Sender / ter:NotAuthorized       no UsernameToken, an unknown user, a
//                                        wrong PasswordDigest, a replayed nonce
//   env:Sender / wsse:MessageExpired     a Created more than 5 s from the
//                                        camera's clock
//   env:Sender / ter:InvalidArgVal       an unknown profile token, a bad duration
//   env:Sender / wsrf-rw:ResourceUnknownFault
//                                        a subscription that expired, was
//                                        unsubscribed, or never was
//   env:Receiver / ter:ActionNotSupported
//                                        an operation the service does not offer
#ifndef NVRCTL_SIMULATOR_ONVIF_H
#define NVRCTL_SIMULATOR_ONVIF_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace pugi {
class xml_node;
}

namespace nvrctl {

struct CameraIdentity;

/// How the ONVIF services authenticate a call (GetSystemDateAndTime needs
/// nothing in any mode).
enum class OnvifAuth {
  kUsernameToken,  ///< a WS-Security UsernameToken with PasswordDigest; the HTTP layer asks nothing
  kHttp,           ///< the camera's HTTP authorisation (Basic or its Digest mode); no token asked
  kBoth,           ///< both
};

struct OnvifOptions {
  OnvifAuth auth = OnvifAuth::kUsernameToken;
  /// Seconds the camera's clock is ahead of UTC (negative: behind). The
  /// camera reports that time and checks a Created against it.
  int64_t clock_offset = 0;
  /// Seconds between motion turning on and off; 0: only set_motion().
  double motion_every = 0;
  /// The addresses handed out use https (the simulator sits behind a TLS front).
  bool https = false;
  /// The longest a PullMessages waits for a message, whatever its Timeout asks.
  int max_pull_wait_ms = 60000;
  /// A subscription's term when the request names none, and the longest it gets.
  int default_term_s = 60;
  int max_term_s = 3600;
};

/// A SOAP reply, or `challenge` when the camera's HTTP authorisation must
/// answer first (a 401 with its WWW-Authenticate).
struct OnvifReply {
  int status = 200;
  std::string type = "application/soap+xml; charset=utf-8";
  std::string body;
  bool challenge = false;
};

/// Notification topics the camera raises.
constexpr const char* kCellMotionTopic = "tns1:RuleEngine/CellMotionDetector/Motion";
constexpr const char* kMotionAlarmTopic = "tns1:VideoSource/MotionAlarm";

/// The ONVIF services of one camera. Thread-safe: each connection's thread
/// calls handle().
class OnvifService {
 public:
  OnvifService(const CameraIdentity& identity, std::string user, std::string password, OnvifOptions options);
  ~OnvifService();
  OnvifService(const OnvifService&) = delete;
  OnvifService& operator=(const OnvifService&) = delete;

  /// Starts the motion clock (with options.motion_every).
  void start();
  /// Stops it and wakes every waiting PullMessages, which answers at once.
  void stop();

  /// True when a call needs the camera's HTTP authorisation (kHttp, kBoth).
  bool wants_http_auth() const { return options_.auth != OnvifAuth::kUsernameToken; }
  /// True for the paths above that take a SOAP POST.
  static bool is_soap_path(const std::string& target);
  /// Answers a POST of `body` to `target`; `host` is the request's Host
  /// (the addresses handed out name it); `http_authorised` says whether
  /// the camera's HTTP authorisation accepted the request.
  OnvifReply handle(const std::string& target, const std::string& host, const std::string& body,
                    bool http_authorised);

  /// The snapshot: a baseline JPEG of 320x240 (a colour gradient), made
  /// once with libjpeg.
  const std::string& snapshot_jpeg() const { return jpeg_; }

  /// Raises motion on or off now: both motion topics go to every live
  /// subscription, and a waiting pull answers with them.
  void set_motion(bool on);
  bool motion() const;
  /// The camera's clock: UTC plus the offset, in seconds since the epoch.
  double camera_time() const;
  /// Live subscriptions (expired ones are dropped as they are found).
  int subscriptions();
  /// Calls refused for their WS-Security (NotAuthorized or MessageExpired).
  int security_refusals() const { return security_refusals_.load(); }

  /// Bounds: subscriptions at once, and messages queued per subscription
  /// (the oldest goes first).
  static constexpr int kMaxSubscriptions = 16;
  static constexpr size_t kMaxQueued = 64;
  /// How far a Created may be from the camera's clock, and how long a
  /// nonce is remembered against replay (longer than that window).
  static constexpr int kCreatedWindowS = 5;
  static constexpr int kNonceMemoryS = 30;

 private:
  struct Notification {
    std::string topic;
    std::string utc;
    std::string operation;  // "Initialized", "Changed"
    bool state;
  };
  struct Subscription {
    double expires;  // camera time
    std::deque<Notification> queue;
  };

  enum class Check { kOk, kNotAuthorized, kExpired };
  Check check_security(const pugi::xml_node& envelope);
  OnvifReply device(const std::string& op, const pugi::xml_node& request, const std::string& base);
  OnvifReply media(const std::string& op, const pugi::xml_node& request, const std::string& base, bool ver20);
  OnvifReply events(const std::string& op, const pugi::xml_node& request, const std::string& base);
  OnvifReply subscription(int id, const std::string& ns, const std::string& op,
                          const pugi::xml_node& request);
  void queue_motion_locked(Subscription& s, const std::string& operation, double when);
  void drop_expired_locked(double now);
  void motion_loop();

  std::string user_, password_;
  std::string manufacturer_, model_, firmware_;
  OnvifOptions options_;
  std::string jpeg_;
  std::atomic<int> security_refusals_{0};

  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool running_ = false;
  bool motion_ = false;
  int next_id_ = 1;
  std::map<int, Subscription> subscriptions_;
  std::map<std::string, double> nonces_;  // nonce -> camera time it was seen
  std::thread motion_thread_;
};

/// xsd:dateTime ("2026-12-31T21:00:00Z", fractions and +hh:mm offsets
/// allowed) to seconds since the epoch; false when malformed.
bool parse_xsd_time(const std::string& text, double* seconds);
/// Seconds since the epoch as xsd:dateTime in UTC, whole seconds.
std::string xsd_time(double seconds);
/// An xsd:duration with days, hours, minutes and seconds ("PT60S", "PT1M30S",
/// "P1DT2H") to seconds; false for years or months, a sign, or a malformed text.
bool parse_xsd_duration(const std::string& text, double* seconds);
/// Base64(SHA-1(nonce + created + password)): the UsernameToken's
/// PasswordDigest, by the simulator's own code on libcrypto.
std::string ws_password_digest(const std::string& nonce, const std::string& created,
                               const std::string& password);

}  // namespace nvrctl

#endif
