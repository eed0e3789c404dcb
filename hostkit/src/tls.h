// TLS of hostkit's streams: tls_openssl.cpp where OpenSSL exists (Linux),
// tls_none.cpp elsewhere, where every session start fails with HOSTKIT_ETLS
// and the pool reports the secure connection as failed.
#pragma once

#include "hostkit/hostkit.h"
#include "sock.h"

namespace hostkit {

// An engine's TLS settings (trusted CAs, whether to verify), counted.
struct TlsContext;
// Null when the CA settings cannot be loaded.
TlsContext *tls_context_new(const hostkit_engine_config &cfg);
void tls_context_ref(TlsContext *ctx);
void tls_context_unref(TlsContext *ctx);

// One TLS session over a connected non-blocking socket.
struct TlsSession;
// A session that checks the server's certificate for `host` unless the
// context says not to; null with *err on failure.
TlsSession *tls_session_new(TlsContext *ctx, sock_t s, const char *host, int *err);
// One handshake step: 1 done, kWouldBlock with *want_write, or kFailed with
// *err (HOSTKIT_ETLS_VERIFY when the certificate did not verify).
int tls_handshake(TlsSession *t, bool *want_write, int *err);
// As sock_transfer, through the session; *want_write tells which readiness
// a kWouldBlock awaits.
int tls_transfer(TlsSession *t, bool write, char *buf, int n, bool *want_write, int *err);
// Sends close_notify when the socket takes it at once (never waits), frees.
void tls_session_free(TlsSession *t);

}  // namespace hostkit
