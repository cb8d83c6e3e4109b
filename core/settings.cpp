// Process settings: plain atomics, read at the start of each call.
#include "nvrkit/settings.h"

#include <atomic>
#include <mutex>
#include <string>

#include "nvrkit/tls.h"

namespace {
std::atomic<std::size_t> g_reply_cap{kNvrDefaultReplyCap};
std::atomic<bool> g_legacy_auth{false};
std::atomic<bool> g_basic_unasked{true};
std::atomic<bool> g_rest_pool{true};
std::atomic<bool> g_allow_downgrade{false};
std::atomic<bool> g_tls_accept_unterminated_close{false};
}  // namespace

void nvrkit_set_reply_cap(std::size_t bytes) { g_reply_cap.store(bytes == 0 ? kNvrDefaultReplyCap : bytes); }
std::size_t nvrkit_reply_cap() { return g_reply_cap.load(); }
void nvrkit_set_http_legacy_auth(bool on) { g_legacy_auth.store(on); }
bool nvrkit_http_legacy_auth() { return g_legacy_auth.load(); }
void nvrkit_set_http_basic_unasked(bool on) { g_basic_unasked.store(on); }
bool nvrkit_http_basic_unasked() { return g_basic_unasked.load(); }
void nvrkit_set_rest_pool(bool on) { g_rest_pool.store(on); }
bool nvrkit_rest_pool() { return g_rest_pool.load(); }
void nvrkit_set_http_allow_downgrade(bool on) { g_allow_downgrade.store(on); }
bool nvrkit_http_allow_downgrade() { return g_allow_downgrade.load(); }
void nvrkit_set_tls_accept_unterminated_close(bool on) { g_tls_accept_unterminated_close.store(on); }
bool nvrkit_tls_accept_unterminated_close() { return g_tls_accept_unterminated_close.load(); }

// The TLS default: an immutable snapshot published through an atomic pointer.
// Snapshots are never freed, so a pointer handed out stays valid whatever
// another thread sets later; the setting changes rarely.
namespace {
struct TlsSnapshot {
  NvrTlsOptions options;
  std::string ca_file, pin, store, server_name;
  const TlsSnapshot* older = nullptr;  // every snapshot stays reachable
};

const char* keep(const char* text, std::string& into) {
  if (text == nullptr) return nullptr;
  into = text;
  return into.c_str();
}

const TlsSnapshot* builtin_tls_default() {
  static const TlsSnapshot snapshot{};
  return &snapshot;
}

std::atomic<const TlsSnapshot*> g_tls_default{nullptr};
std::mutex g_tls_chain_lock;
const TlsSnapshot* g_tls_chain = nullptr;
}  // namespace

void nvrkit_set_tls_default(const NvrTlsOptions* options) {
  if (options == nullptr) {
    g_tls_default.store(builtin_tls_default());
    return;
  }
  auto* s = new TlsSnapshot;
  s->options = *options;
  s->options.ca_file = keep(options->ca_file, s->ca_file);
  s->options.pin = keep(options->pin, s->pin);
  s->options.first_use_store = keep(options->first_use_store, s->store);
  s->options.server_name = keep(options->server_name, s->server_name);
  {
    std::lock_guard<std::mutex> lock(g_tls_chain_lock);
    s->older = g_tls_chain;
    g_tls_chain = s;
  }
  g_tls_default.store(s);
}

const NvrTlsOptions* nvrkit_tls_default() {
  const TlsSnapshot* s = g_tls_default.load();
  return s != nullptr ? &s->options : &builtin_tls_default()->options;
}

namespace {
std::atomic<bool> g_unframed_to_close{false};
}  // namespace

void nvrkit_set_http_unframed_body_to_close(bool on) { g_unframed_to_close.store(on); }
bool nvrkit_http_unframed_body_to_close() { return g_unframed_to_close.load(); }
