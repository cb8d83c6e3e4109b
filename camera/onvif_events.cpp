// The event service: topics, pull-point subscriptions and their
// notifications, renewal and the end of a subscription; and which faults
// are refusals.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "camera/onvif_call.h"
#include "camera/onvif_read.h"
#include "core/host.h"
#include "core/peer_text.h"

namespace nvrkit {
namespace onvif {

namespace {

constexpr std::size_t kMaxDialects = 16;

// One topic path segment in the form of the topic lists: its local name
// when it is in `root_ns` or in none, else "{uri}local".
std::string segment(const char* uri, const std::string& root_ns, const std::string& local) {
  if (uri == nullptr || uri[0] == '\0' || root_ns == uri) return local;
  return "{" + std::string(uri) + "}" + local;
}

// The topic's name, cut like every text of a reply: a name is built from
// namespace URIs as well as the reply's text, so without the cut a reply
// could make names many times its own size.
std::string rooted(const std::string& root_ns, const std::string& rest) {
  std::string name = root_ns == kTopicsNs ? "tns1:" + rest : "{" + root_ns + "}" + rest;
  if (name.size() > kOnvifMaxText) name.resize(kOnvifMaxText);
  return name;
}

bool contains_nocase(const std::string& hay, const char* needle) {
  const std::size_t n = std::strlen(needle);
  for (std::size_t i = 0; i + n <= hay.size(); ++i)
    if (strncasecmp(hay.c_str() + i, needle, n) == 0) return true;
  return false;
}

long long time_of(pugi::xml_node n) {
  long long t = 0;
  return nvrkit_onvif_parse_time(text(n), &t) ? t : 0;
}

void read_items(pugi::xml_node parent, std::size_t* budget,
                std::vector<std::pair<std::string, std::string>>* out) {
  for (pugi::xml_node i = child(parent, kSchemaNs, "SimpleItem"); i && *budget > 0;
       i = next(i, kSchemaNs, "SimpleItem")) {
    out->emplace_back(attribute(i, "Name"), attribute(i, "Value"));
    --*budget;
  }
}

NvrOnvifMotion motion_of(const NvrOnvifNotification& n) {
  const char* item = nullptr;
  if (n.topic == "tns1:RuleEngine/CellMotionDetector/Motion")
    item = "IsMotion";
  else if (n.topic == "tns1:VideoSource/MotionAlarm")
    item = "State";
  if (item == nullptr) return NvrOnvifMotion::kNone;
  for (const auto& d : n.data) {
    if (d.first != item) continue;
    if (d.second == "true" || d.second == "1") return NvrOnvifMotion::kOn;
    if (d.second == "false" || d.second == "0") return NvrOnvifMotion::kOff;
  }
  return NvrOnvifMotion::kNone;
}

// The address of an endpoint reference (either WS-Addressing version).
std::string address_of(pugi::xml_node epr) {
  return text(child(epr, kAddressingNs, kOldAddressingNs, "Address"));
}

}  // namespace

bool refusal(const NvrOnvifFault& f) {
  static const char* const kRefusals[] = {"NotAuthorized", "FailedAuthentication", "MessageExpired",
                                          "InvalidSecurityToken", "InvalidSecurity"};
  for (const std::string* code : {&f.subcode, &f.detail_subcode}) {
    const std::size_t brace = code->rfind('}');
    const std::size_t colon = code->rfind(':');
    std::size_t start = brace != std::string::npos ? brace + 1 : colon != std::string::npos ? colon + 1 : 0;
    const std::string local = code->substr(start);
    for (const char* r : kRefusals)
      if (local == r) return true;
  }
  // A subcode that names another fault is that fault: a pull on a
  // subscription that ended may well say "expired" in its reason.
  if (!f.subcode.empty()) return false;
  return contains_nocase(f.reason, "expired") || contains_nocase(f.reason, "too old") ||
         contains_nocase(f.reason, "message age");
}

std::string topic_name(pugi::xml_node node, const std::string& path) {
  const std::size_t slash = path.find('/');
  const std::string first = path.substr(0, slash);
  const std::size_t colon = first.find(':');
  if (colon == std::string::npos) return path;
  const char* uri = namespace_of(node, first.c_str());
  if (uri == nullptr) return path;
  const std::string root_ns = uri;
  std::string rest = first.substr(colon + 1);
  std::size_t at = slash;
  while (at != std::string::npos && rest.size() <= kOnvifMaxText) {
    const std::size_t end = path.find('/', at + 1);
    const std::string seg = path.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    const std::size_t c = seg.find(':');
    if (c == std::string::npos) {
      rest += "/" + seg;
    } else {
      const char* su = namespace_of(node, seg.c_str());
      rest += "/" + (su == nullptr ? seg : segment(su, root_ns, seg.substr(c + 1)));
    }
    at = end;
  }
  return rooted(root_ns, rest);
}

int read_event_properties(const Envelope& e, NvrOnvifEventProperties* out) {
  pugi::xml_node r = child(e.body(), kEventsNs, "GetEventPropertiesResponse");
  if (!r) return kOnvifMalformed;
  for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
    if ((is(c, kEventsNs, "TopicExpressionDialect") || is(c, kNotifyNs, "TopicExpressionDialect")) &&
        out->topic_expression_dialects.size() < kMaxDialects)
      out->topic_expression_dialects.push_back(text(c));
    if ((is(c, kEventsNs, "MessageContentFilterDialect") ||
         is(c, kNotifyNs, "MessageContentFilterDialect")) &&
        out->message_content_filter_dialects.size() < kMaxDialects)
      out->message_content_filter_dialects.push_back(text(c));
  }
  pugi::xml_node set = child(r, kTopicSetNs, "TopicSet");
  // Each top-level element roots a topic tree; its namespace names the
  // topics. The walk follows parent and sibling links (no recursion) and
  // skips the message descriptions.
  for (pugi::xml_node root = set.first_child(); root && out->topics.size() < kOnvifMaxTopics;
       root = root.next_sibling()) {
    if (root.type() != pugi::node_element) continue;
    const char* uri = namespace_of(root, root.name());
    const std::string root_ns = uri == nullptr ? std::string() : uri;
    std::vector<std::string> path;
    pugi::xml_node n = root;
    while (n && out->topics.size() < kOnvifMaxTopics) {
      bool descend = false;
      if (n.type() == pugi::node_element && !is(n, kSchemaNs, "MessageDescription")) {
        path.push_back(n == root ? std::string(local_name(n.name()))
                                 : segment(namespace_of(n, n.name()), root_ns, local_name(n.name())));
        if (boolean(attribute(n, kTopicSetNs, "topic"))) {
          std::string p;
          for (const std::string& s : path) {
            if (p.size() > kOnvifMaxText) break;
            p += (p.empty() ? "" : "/") + s;
          }
          if (p.size() > kOnvifMaxText) p.resize(kOnvifMaxText);
          out->topics.push_back(root_ns.empty() ? p : rooted(root_ns, p));
        }
        if (n.first_child()) {
          n = n.first_child();
          descend = true;
        } else {
          path.pop_back();
        }
      }
      if (descend) continue;
      while (n != root && !n.next_sibling()) {
        n = n.parent();
        path.pop_back();
      }
      if (n == root) break;
      n = n.next_sibling();
    }
  }
  return kOnvifOk;
}

int read_subscription(const Envelope& e, NvrOnvifSubscription* out) {
  pugi::xml_node r = child(e.body(), kEventsNs, "CreatePullPointSubscriptionResponse");
  if (!r) return kOnvifMalformed;
  out->address.url = out->address.original = address_of(child(r, kEventsNs, "SubscriptionReference"));
  out->current_time = time_of(child(r, kNotifyNs, kEventsNs, "CurrentTime"));
  out->termination_time = time_of(child(r, kNotifyNs, kEventsNs, "TerminationTime"));
  return out->address.url.empty() ? kOnvifMalformed : kOnvifOk;
}

int read_reference_parameters(const Envelope& e, std::vector<std::string>* out) {
  out->clear();
  pugi::xml_node epr = child(child(e.body(), kEventsNs, "CreatePullPointSubscriptionResponse"), kEventsNs,
                             "SubscriptionReference");
  pugi::xml_node params = child(epr, kAddressingNs, kOldAddressingNs, "ReferenceParameters");
  std::size_t bytes = 0;
  for (pugi::xml_node p = params.first_child(); p; p = p.next_sibling()) {
    if (p.type() != pugi::node_element) continue;
    std::string block;
    if (out->size() >= kOnvifMaxReferenceParameters ||
        reference_header(p, kOnvifMaxReferenceDepth, kOnvifMaxReferenceBytes - bytes, &block) != kOnvifOk) {
      out->clear();
      return kOnvifReplyTooLarge;
    }
    bytes += block.size();
    out->push_back(std::move(block));
  }
  return kOnvifOk;
}

int read_pull(const Envelope& e, int message_limit, NvrOnvifPull* out) {
  pugi::xml_node r = child(e.body(), kEventsNs, "PullMessagesResponse");
  if (!r) return kOnvifMalformed;
  out->current_time = time_of(child(r, kEventsNs, kNotifyNs, "CurrentTime"));
  out->termination_time = time_of(child(r, kEventsNs, kNotifyNs, "TerminationTime"));
  for (pugi::xml_node m = child(r, kNotifyNs, "NotificationMessage"); m;
       m = next(m, kNotifyNs, "NotificationMessage")) {
    if (out->messages.size() >= static_cast<std::size_t>(message_limit)) {
      ++out->dropped;
      continue;
    }
    NvrOnvifNotification n;
    pugi::xml_node topic = child(m, kNotifyNs, "Topic");
    n.topic = topic_name(topic, text(topic));
    n.producer = address_of(child(m, kNotifyNs, "ProducerReference"));
    pugi::xml_node msg = child(child(m, kNotifyNs, "Message"), kSchemaNs, "Message");
    n.utc_time = attribute(msg, "UtcTime");
    if (!nvrkit_onvif_parse_time(n.utc_time, &n.utc)) n.utc = 0;
    n.operation = attribute(msg, "PropertyOperation");
    std::size_t budget = kOnvifMaxItems;
    read_items(child(msg, kSchemaNs, "Source"), &budget, &n.source);
    read_items(child(msg, kSchemaNs, "Data"), &budget, &n.data);
    n.motion = motion_of(n);
    out->messages.push_back(std::move(n));
  }
  return kOnvifOk;
}

int read_renew(const Envelope& e, NvrOnvifSubscription* sub) {
  pugi::xml_node r = child(e.body(), kNotifyNs, "RenewResponse");
  if (!r) return kOnvifMalformed;
  const long long term = time_of(child(r, kNotifyNs, "TerminationTime"));
  const long long now = time_of(child(r, kNotifyNs, "CurrentTime"));
  if (term != 0) sub->termination_time = term;
  if (now != 0) sub->current_time = now;
  return kOnvifOk;
}

}  // namespace onvif
}  // namespace nvrkit

namespace onvif = nvrkit::onvif;

namespace {

const char kEventsAction[] = "http://www.onvif.org/ver10/events/wsdl/";
const char kManagerAction[] = "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/";

std::string term(int seconds) { return "PT" + std::to_string(seconds) + "S"; }

int events_address(NvrOnvifDevice* device, NvrOnvifCall* call, std::string* address) {
  if (onvif::ensure_services(device, call) != kOnvifOk) return call->result;
  *address = device->events_url;
  if (address->empty()) return onvif::fail(call, kOnvifNotOffered, "the camera offers no event service");
  return kOnvifOk;
}

void set_local_term(const NvrOnvifDevice& device, NvrOnvifSubscription* s) {
  s->termination_local = s->termination_time == 0 ? 0 : s->termination_time - device.clock_offset;
}

onvif::CallOptions event_options(int extra = 0) {
  onvif::CallOptions o;
  o.addressing = true;
  o.extra_seconds = extra;
  return o;
}

}  // namespace

int nvrkit_onvif_get_event_properties(NvrOnvifDevice* device, NvrOnvifEventProperties* out) {
  *out = NvrOnvifEventProperties();
  std::string address;
  if (events_address(device, &out->call, &address) != kOnvifOk) return out->call.result;
  onvif::Envelope env;
  const int rc = onvif::soap_call(device, address,
                                  std::string(kEventsAction) + "EventPortType/GetEventPropertiesRequest",
                                  "<tev:GetEventProperties/>", event_options(), &out->call, &env);
  if (rc != kOnvifOk) return rc;
  if (onvif::read_event_properties(env, out) != kOnvifOk)
    return onvif::fail(&out->call, kOnvifMalformed, "the reply holds no GetEventPropertiesResponse");
  return kOnvifOk;
}

namespace {

std::string blocks(const std::vector<std::string>& params) {
  std::string out;
  for (const std::string& p : params) out += p;
  return out;
}

// CreatePullPointSubscription; `params` (when not null) gets the
// reference parameters, which an NvrOnvifSubscription cannot hold.
int create(NvrOnvifDevice* device, int initial_seconds, NvrOnvifSubscription* out,
           std::vector<std::string>* params) {
  *out = NvrOnvifSubscription();
  std::string address;
  if (events_address(device, &out->call, &address) != kOnvifOk) return out->call.result;
  onvif::Url reached;
  if (!onvif::device_url(*device, &reached, &out->call)) return out->call.result;
  std::string body = "<tev:CreatePullPointSubscription>";
  if (initial_seconds > 0)
    body += "<tev:InitialTerminationTime>" + term(initial_seconds) + "</tev:InitialTerminationTime>";
  body += "</tev:CreatePullPointSubscription>";
  onvif::Envelope env;
  const int rc = onvif::soap_call(
      device, address, std::string(kEventsAction) + "EventPortType/CreatePullPointSubscriptionRequest", body,
      event_options(), &out->call, &env);
  if (rc != kOnvifOk) return rc;
  if (onvif::read_subscription(env, out) != kOnvifOk)
    return onvif::fail(&out->call, kOnvifMalformed, "the reply holds no subscription address");
  // An NvrOnvifSubscription has no room for reference parameters: its
  // caller is told in the log, and the parameters' bounds are the pull
  // point's alone.
  std::vector<std::string> kept;
  const int refs = onvif::read_reference_parameters(env, &kept);
  if (params == nullptr) {
    if (refs != kOnvifOk || !kept.empty())
      log_Console(
          "onvif: the subscription at %s carries reference parameters, which only an "
          "NvrOnvifPullPoint sends",
          nvrkit::peer_text(out->address.url.c_str()).c_str());
  } else if (refs != kOnvifOk) {
    return onvif::fail(&out->call, kOnvifReplyTooLarge,
                       "the subscription's reference parameters pass their bounds");
  } else {
    *params = std::move(kept);
  }
  out->address = onvif::rewrite_address(out->address.url, reached, "subscription");
  set_local_term(*device, out);
  return kOnvifOk;
}

int pull(NvrOnvifDevice* device, NvrOnvifSubscription* subscription, const std::string& headers,
         int timeout_seconds, int message_limit, NvrOnvifPull* out) {
  *out = NvrOnvifPull();
  const int wait = timeout_seconds < 1                      ? 1
                   : timeout_seconds > kOnvifMaxPullSeconds ? kOnvifMaxPullSeconds
                                                            : timeout_seconds;
  const int limit = message_limit < 1                          ? 1
                    : message_limit > kOnvifMaxMessagesPerPull ? kOnvifMaxMessagesPerPull
                                                               : message_limit;
  const std::string body = "<tev:PullMessages><tev:Timeout>" + term(wait) +
                           "</tev:Timeout><tev:MessageLimit>" + std::to_string(limit) +
                           "</tev:MessageLimit></tev:PullMessages>";
  onvif::CallOptions options = event_options(wait);
  options.headers = headers;
  onvif::Envelope env;
  const int rc = onvif::soap_call(device, subscription->address.url,
                                  std::string(kEventsAction) + "PullPointSubscription/PullMessagesRequest",
                                  body, options, &out->call, &env);
  if (rc != kOnvifOk) return rc;
  if (onvif::read_pull(env, limit, out) != kOnvifOk)
    return onvif::fail(&out->call, kOnvifMalformed, "the reply holds no PullMessagesResponse");
  if (out->termination_time != 0) subscription->termination_time = out->termination_time;
  if (out->current_time != 0) subscription->current_time = out->current_time;
  set_local_term(*device, subscription);
  return kOnvifOk;
}

int renew(NvrOnvifDevice* device, NvrOnvifSubscription* subscription, const std::string& headers, int seconds,
          NvrOnvifCall* call) {
  const std::string body = "<wsnt:Renew><wsnt:TerminationTime>" + term(seconds < 1 ? 1 : seconds) +
                           "</wsnt:TerminationTime></wsnt:Renew>";
  onvif::CallOptions options = event_options();
  options.headers = headers;
  onvif::Envelope env;
  const int rc = onvif::soap_call(device, subscription->address.url,
                                  std::string(kManagerAction) + "RenewRequest", body, options, call, &env);
  if (rc != kOnvifOk) return rc;
  if (onvif::read_renew(env, subscription) != kOnvifOk)
    return onvif::fail(call, kOnvifMalformed, "the reply holds no RenewResponse");
  set_local_term(*device, subscription);
  return kOnvifOk;
}

int unsubscribe(NvrOnvifDevice* device, const NvrOnvifSubscription& subscription, const std::string& headers,
                NvrOnvifCall* call) {
  onvif::CallOptions options = event_options();
  options.headers = headers;
  onvif::Envelope env;
  const int rc =
      onvif::soap_call(device, subscription.address.url, std::string(kManagerAction) + "UnsubscribeRequest",
                       "<wsnt:Unsubscribe/>", options, call, &env);
  if (rc != kOnvifOk) return rc;
  if (!onvif::child(env.body(), onvif::kNotifyNs, "UnsubscribeResponse"))
    return onvif::fail(call, kOnvifMalformed, "the reply holds no UnsubscribeResponse");
  return kOnvifOk;
}

}  // namespace

int nvrkit_onvif_create_pull_point(NvrOnvifDevice* device, int initial_seconds, NvrOnvifSubscription* out) {
  return create(device, initial_seconds, out, nullptr);
}

int nvrkit_onvif_create_pull_point(NvrOnvifDevice* device, int initial_seconds, NvrOnvifPullPoint* out) {
  out->reference_parameters.clear();
  return create(device, initial_seconds, out, &out->reference_parameters);
}

int nvrkit_onvif_pull_messages(NvrOnvifDevice* device, NvrOnvifSubscription* subscription,
                               int timeout_seconds, int message_limit, NvrOnvifPull* out) {
  return pull(device, subscription, std::string(), timeout_seconds, message_limit, out);
}

int nvrkit_onvif_pull_messages(NvrOnvifDevice* device, NvrOnvifPullPoint* subscription, int timeout_seconds,
                               int message_limit, NvrOnvifPull* out) {
  return pull(device, subscription, blocks(subscription->reference_parameters), timeout_seconds,
              message_limit, out);
}

int nvrkit_onvif_renew(NvrOnvifDevice* device, NvrOnvifSubscription* subscription, int seconds,
                       NvrOnvifCall* call) {
  return renew(device, subscription, std::string(), seconds, call);
}

int nvrkit_onvif_renew(NvrOnvifDevice* device, NvrOnvifPullPoint* subscription, int seconds,
                       NvrOnvifCall* call) {
  return renew(device, subscription, blocks(subscription->reference_parameters), seconds, call);
}

int nvrkit_onvif_unsubscribe(NvrOnvifDevice* device, const NvrOnvifSubscription& subscription,
                             NvrOnvifCall* call) {
  return unsubscribe(device, subscription, std::string(), call);
}

int nvrkit_onvif_unsubscribe(NvrOnvifDevice* device, const NvrOnvifPullPoint& subscription,
                             NvrOnvifCall* call) {
  return unsubscribe(device, subscription, blocks(subscription.reference_parameters), call);
}
