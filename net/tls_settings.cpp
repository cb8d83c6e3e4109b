// The TLS settings of nvrkit/settings.h.
#include <atomic>
#include <mutex>
#include <string>

#include "nvrkit/settings.h"
#include "nvrkit/tls.h"

namespace {
std::atomic<bool> g_tls_accept_unterminated_close{false};
}  // namespace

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
