// certmap: the user a client certificate maps to, found the way the server
// finds it (libvexcore's certificate mapping over the pool), with hostkit's
// OpenSSL certificates. Each search tried shows in the pool's trace.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "hostkit/hostkit_cert.h"
#include "session.h"
#include "vexcore/certmap.h"
#include "vexcore/dmap.h"

namespace vexdir {

namespace {

// The mapping's own lines: why a certificate maps to nobody, always; which
// map it took, when tracing.
struct CertmapLog {
    logcx base{&CertmapLog::log};  // first: the library sees a logcx
    bool trace;

    static void log(logcx *cx, int level, const char *format, va_list args)
    {
        auto *self = reinterpret_cast<CertmapLog *>(cx);
        if (level > LOGCX_WARNING && !self->trace)
            return;
        char line[4096];
        std::vsnprintf(line, sizeof line, format, args);
        size_t n = std::strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = '\0';
        std::fprintf(stderr, "vexdir: %s\n", line);
    }
};

std::string subject_of(hostkit_cert *cert)
{
    char *text = hostkit_cert_nametoascii(hostkit_cert_head(cert)->subject);
    std::string subject = text ? text : "?";
    hostkit_cert_freestr(text);
    return subject;
}

}  // namespace

int run_certmap(const Settings &s)
{
    if (s.map_file.empty())
        return report(EXIT_USAGE, "certmap needs --map FILE, the certificate-map file");
    if (s.base.empty())
        return report(EXIT_USAGE, "certmap needs --base DN, where users are searched");
    hostkit_cert *cert = hostkit_cert_read_pem(s.cert_file.c_str());
    if (!cert)
        return report(EXIT_USAGE, "no PEM certificate in '" + s.cert_file + "'");
    struct CertGuard {
        hostkit_cert *c;
        ~CertGuard() { hostkit_cert_free(c); }
    } cert_guard{cert};

    std::string why;
    int status = 0;
    auto session = Session::open(s, s.hosts, 0, &why, &status);
    if (!session)
        return report(status, why);

    CertmapLog log{{&CertmapLog::log}, s.trace};
    certmap_params p{};
    p.basedn = s.base.c_str();
    p.lpool = session->pool();
    p.log = &log.base;
    hostkit_cert_setparams(&p);
    dmap *map = nullptr;
    if (!s.separator_attr.empty()) {
        dmap_params *dp = dmap_initialize_parameters();
        if (dp)
            dp->pool = session->pool();
        map = dp ? dmap_initialize_domain_map(dp, nullptr) : nullptr;
        if (!map)
            return report(EXIT_DIRECTORY, "cannot make the domain map");
        p.domain_map = map;
        p.uid_separator_attr = s.separator_attr.c_str();
        if (!s.default_domain.empty())
            p.default_domain = s.default_domain.c_str();
    }
    struct MapGuard {
        dmap *m;
        ~MapGuard()
        {
            if (m)
                dmap_dispose_domain_map(m, nullptr);
        }
    } map_guard{map};

    certmapper *me = certmap_new(s.map_file.c_str(), &p);
    if (!me) {
        // A missing file is silent in the library: the server treats it as
        // mapping switched off; here it is a mistake.
        std::FILE *f = std::fopen(s.map_file.c_str(), "rb");
        if (f)
            std::fclose(f);
        return report(EXIT_USAGE, f ? "certificate-map file '" + s.map_file + "' refused"
                                    : "no certificate-map file '" + s.map_file + "'");
    }
    char *uid = nullptr;
    int error = 0;
    certmap_certtouid(me, nullptr, nullptr, hostkit_cert_head(cert), &uid, &error);
    int result;
    if (uid) {
        std::printf("%s\n", uid);
        result = std::fflush(stdout) == 0 ? EXIT_OK : report(EXIT_DIRECTORY, "cannot write the identifier");
    } else {
        std::string message = "certificate '" + subject_of(cert) + "' maps to no user";
        if (error)
            message += ": the directory failed (" + session->describe(error) + ")";
        result = report(EXIT_DIRECTORY, message);
    }
    certmap_freeuid(me, uid);
    certmap_release(me);
    return result;
}

}  // namespace vexdir
