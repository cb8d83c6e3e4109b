// The TLS layer's client contexts: one per policy shape, made once and
// shared, each owned through CtxPtr.
#include <openssl/err.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "net/tls_parts.h"

namespace nvrkit {
namespace tls {

// ---------------------------------------------------------------------------
// Client contexts, one per policy shape, made once and shared.

std::string openssl_error_text() {
  unsigned long e = ERR_peek_last_error();
  if (e == 0) return "no detail";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

namespace {

// TLS 1.2 suites offered by default: forward-secret key exchange with AEAD
// only. OpenSSL's own default list still carries AES128-SHA and friends.
const char kModernCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
const char kTls13Suites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// The legacy retry adds RSA key exchange with CBC, which old camera firmware
// speaks; level 1 admits their 1024-bit keys and SHA-1 MACs.
const char kLegacyCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA:"
    "@SECLEVEL=1";

struct CtxEntry {
  CtxPtr ctx;
  time_t mtime = 0;
  off_t size = -1;
};

std::mutex g_ctx_lock;
// Never destroyed: contexts live as long as the process, and a session
// ending during static destruction must still find its context's table.
std::map<std::string, CtxEntry>& contexts() {
  static auto* table = new std::map<std::string, CtxEntry>;
  return *table;
}

CtxPtr make_context(bool legacy) {
  CtxPtr made(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = made.get();
  if (ctx == nullptr) return nullptr;
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1;
  if (legacy) ok = ok && SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1;
  ok = ok && SSL_CTX_set_cipher_list(ctx, legacy ? kLegacyCiphers : kModernCiphers) == 1;
  ok = ok && SSL_CTX_set_ciphersuites(ctx, kTls13Suites) == 1;
  if (!ok) return nullptr;
  // No SSL_OP_IGNORE_UNEXPECTED_EOF: a close without close_notify must be
  // told from one with it (read_some).
  uint64_t opts = SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION;
  if (legacy) opts |= SSL_OP_LEGACY_SERVER_CONNECT;
  SSL_CTX_set_options(ctx, opts);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return made;
}

// Another reference to `ctx`, owned by the pointer returned (bssl::UpRef).
CtxPtr up_ref(const CtxPtr& ctx) {
  SSL_CTX_up_ref(ctx.get());
  return CtxPtr(ctx.get());
}

}  // namespace

CtxPtr context_for(const NvrTlsOptions& o, bool legacy, std::string* why) {
  const bool verify = o.trust == NvrTlsTrust::kVerify;
  std::string key = std::string(legacy ? "L" : "M") + (verify ? (o.ca_file ? "F" : "S") : "N");
  struct stat st {};
  if (verify && o.ca_file != nullptr) {
    key += o.ca_file;
    if (stat(o.ca_file, &st) != 0) {
      *why = std::string("CA file ") + o.ca_file + " cannot be read: " + strerror(errno);
      return nullptr;
    }
  }
  std::lock_guard<std::mutex> lock(g_ctx_lock);
  CtxEntry& e = contexts()[key];
  if (e.ctx != nullptr &&
      (!verify || o.ca_file == nullptr || (e.mtime == st.st_mtime && e.size == st.st_size))) {
    return up_ref(e.ctx);
  }
  CtxPtr ctx = make_context(legacy);
  if (ctx == nullptr) {
    *why = "no TLS context: " + openssl_error_text();
    return nullptr;
  }
  if (verify) {
    int loaded = o.ca_file != nullptr ? SSL_CTX_load_verify_locations(ctx.get(), o.ca_file, nullptr)
                                      : SSL_CTX_set_default_verify_paths(ctx.get());
    if (loaded != 1) {
      *why = std::string("CA ") + (o.ca_file ? o.ca_file : "store") + " not loaded: " + openssl_error_text();
      return nullptr;
    }
  }
  // The one replaced goes with its table reference; sessions still using it
  // hold their own.
  e.ctx = std::move(ctx);
  e.mtime = st.st_mtime;
  e.size = st.st_size;
  return up_ref(e.ctx);
}

}  // namespace tls
}  // namespace nvrkit
