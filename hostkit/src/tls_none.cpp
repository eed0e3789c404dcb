// Builds without OpenSSL (Windows): streams cannot start TLS.
#include "tls.h"

namespace hostkit {

struct TlsContext {};

namespace {
TlsContext g_none;
}

TlsContext *tls_context_new(const hostkit_engine_config &)
{
    // CA settings have nothing to apply to; an engine still needs a context
    // for its streams.
    return &g_none;
}

void tls_context_ref(TlsContext *) {}
void tls_context_unref(TlsContext *) {}

TlsSession *tls_session_new(TlsContext *, sock_t, const char *, int *err)
{
    *err = HOSTKIT_ETLS;
    return nullptr;
}

int tls_handshake(TlsSession *, bool *, int *err)
{
    *err = HOSTKIT_ETLS;
    return kFailed;
}

int tls_transfer(TlsSession *, bool, char *, int, bool *, int *err)
{
    *err = HOSTKIT_ETLS;
    return kFailed;
}

void tls_session_free(TlsSession *) {}

}  // namespace hostkit
