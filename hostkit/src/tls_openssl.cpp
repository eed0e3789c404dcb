// TLS of hostkit's streams over OpenSSL.
#include "tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace hostkit {

// The engine's context and anyone who took tls_context_ref share one struct. refs starts at 1 for
// the creator, and the last tls_context_unref frees the SSL_CTX together with it. verify is fixed
// from the engine config when the context is made.
struct TlsContext {
    SSL_CTX *ctx;
    bool verify;
    std::atomic<int> refs{1};
};

struct TlsSession {
    SSL *ssl;
};

TlsContext *tls_context_new(const hostkit_engine_config &cfg)
{
    SSL_CTX *tls = SSL_CTX_new(TLS_client_method());
    if (!tls)
        return nullptr;
    // A client-only context that refuses any protocol version below TLS 1.2.
    SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
    // A peer that drops the connection without close_notify is an ordinary
    // end of stream for a directory client.
    SSL_CTX_set_options(tls, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A configured CA file or directory replaces the system default paths. If either kind of load
    // fails, the caller gets null rather than a context that could not verify.
    int loaded = (cfg.ca_file || cfg.ca_dir) ? SSL_CTX_load_verify_locations(tls, cfg.ca_file, cfg.ca_dir)
                                             : SSL_CTX_set_default_verify_paths(tls);
    if (loaded != 1) {
        ERR_clear_error();
        SSL_CTX_free(tls);
        return nullptr;
    }
    // nothrow keeps allocation failure on the same null-return path, and the SSL_CTX made above is
    // freed first.
    auto *c = new (std::nothrow) TlsContext;
    if (!c) {
        SSL_CTX_free(tls);
        return nullptr;
    }
    c->ctx = tls;
    c->verify = cfg.no_verify == 0;
    return c;
}

void tls_context_ref(TlsContext *ctx)
{
    if (ctx)
        ctx->refs.fetch_add(1);
}

void tls_context_unref(TlsContext *ctx)
{
    // fetch_sub returns the count before the decrement, so only the call that takes it from 1 to 0
    // frees.
    if (ctx && ctx->refs.fetch_sub(1) == 1) {
        SSL_CTX_free(ctx->ctx);
        delete ctx;
    }
}

TlsSession *tls_session_new(TlsContext *ctx, sock_t s, const char *host, int *err)
{
    SSL *ssl = SSL_new(ctx->ctx);
    if (!ssl) {
        *err = ENOMEM;
        return nullptr;
    }
    // ok carries the first failure through the later steps, so the one cleanup below covers every
    // one of them.
    bool ok = SSL_set_fd(ssl, s) == 1;
    if (ctx->verify) {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        in6_addr a6;
        in_addr a4;
        // An IPv4 or IPv6 literal is matched against the certificate's IP addresses; anything else
        // is matched as a DNS name.
        bool literal = inet_pton(AF_INET, host, &a4) == 1 || inet_pton(AF_INET6, host, &a6) == 1;
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
        if (literal)
            ok = ok && X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1;
        else
            ok = ok && SSL_set1_host(ssl, host) == 1;
    } else {
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    }
    // Server name indication for names only, as the standard asks.
    in_addr probe;
    // inet_pton catches IPv4 literals and the colon catches IPv6 ones, so only names are sent as
    // the server name.
    if (ok && inet_pton(AF_INET, host, &probe) != 1 && std::strchr(host, ':') == nullptr)
        SSL_set_tlsext_host_name(ssl, host);
    // Only a failing SSL_new reports ENOMEM. Every later failure, including this allocation, frees
    // the SSL, empties the error queue and reports HOSTKIT_ETLS.
    auto *t = ok ? new (std::nothrow) TlsSession{ssl} : nullptr;
    if (!t) {
        SSL_free(ssl);
        ERR_clear_error();
        *err = HOSTKIT_ETLS;
    }
    return t;
}

int tls_handshake(TlsSession *t, bool *want_write, int *err)
{
    // SSL_get_error consults the thread's error queue, so it is emptied before each call to keep
    // leftovers from changing how the result is classified.
    ERR_clear_error();
    int r = SSL_connect(t->ssl);
    if (r == 1)
        return 1;
    // Want-read and want-write become kWouldBlock. Anything else fails, and a verify result other
    // than X509_V_OK is reported as HOSTKIT_ETLS_VERIFY so callers can tell a rejected certificate
    // from other handshake failures.
    int e = SSL_get_error(t->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        *want_write = e == SSL_ERROR_WANT_WRITE;
        return kWouldBlock;
    }
    *err = SSL_get_verify_result(t->ssl) != X509_V_OK ? HOSTKIT_ETLS_VERIFY : HOSTKIT_ETLS;
    ERR_clear_error();
    return kFailed;
}

int tls_transfer(TlsSession *t, bool write, char *buf, int n, bool *want_write, int *err)
{
    ERR_clear_error();
    int r = write ? SSL_write(t->ssl, buf, n) : SSL_read(t->ssl, buf, n);
    if (r > 0)
        return r;
    // On read, SSL_ERROR_ZERO_RETURN is end of stream and returns 0; with
    // SSL_OP_IGNORE_UNEXPECTED_EOF, a peer closing without close_notify is reported this way as
    // well. A syscall error with errno set passes the OS error through, and anything else becomes
    // HOSTKIT_ETLS.
    int e = SSL_get_error(t->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        *want_write = e == SSL_ERROR_WANT_WRITE;
        return kWouldBlock;
    }
    if (e == SSL_ERROR_ZERO_RETURN && !write)
        return 0;
    *err = (e == SSL_ERROR_SYSCALL && errno != 0) ? errno : HOSTKIT_ETLS;
    ERR_clear_error();
    return kFailed;
}

void tls_session_free(TlsSession *t)
{
    if (!t)
        return;
    // The result of SSL_shutdown is ignored. The error queue is emptied afterwards so nothing from
    // this session reaches the next call on the thread.
    SSL_shutdown(t->ssl);
    SSL_free(t->ssl);
    ERR_clear_error();
    delete t;
}

}  // namespace hostkit
