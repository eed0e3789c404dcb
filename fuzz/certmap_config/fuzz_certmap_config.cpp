// Writes fuzzed contents to a certificate-map file and loads it; every map
// of a mapper must then be whole (a name of its own, components upper-cased,
// lengths that add up), and its components must build texts that fit and
// end where they say.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "fuzz_support.h"
#include "identity/certmap_internal.h"
#include "vexcore/ascii.h"

namespace {

using fuzzsupport::check;
using fuzzsupport::quiet;

// Each run truncates and rewrites the same scratch file before the mapper loads it.
const std::string &file_path() { return fuzzsupport::scratch_path("fuzz_certmap_config"); }

// True when every byte maps to itself in the upper-case table; an empty text counts as upper-case.
bool upper(const char *s)
{
    for (; *s; ++s)
        if (ascii_convert_to_uppercase[static_cast<unsigned char>(*s)] != static_cast<unsigned char>(*s))
            return false;
    return true;
}

// Compares lower-cased copies, so "Issuer" and "ISSUER" are taken as the same name.
bool same_name(const char *a, const char *b)
{
    std::string x = a, y = b;
    ascii_lcase(&x[0]);
    ascii_lcase(&y[0]);
    return x == y;
}

void build_from(const char *comps)
{
    static const char *const subjects[] = {"E=a@b.c, CN=Joe\\, Jr, O=\"Ex, Inc\"", "CN=*)(uid=x\\00 + UID=u;OU=#1",
                                           "MAIL=x@y, cn = spaced , o=\\4F"};
    char out[512];
    for (const char *subject : subjects) {
        for (certmap_form form : {certmap_form::dn, certmap_form::filter}) {
            // Both forms are tried on every sample subject; any result from -1 up is allowed, but
            // a length must leave room for the terminator in the 512 bytes.
            long n = certmap_build(subject, comps, form, out, sizeof out);
            check(n >= -1 && n < long(sizeof out));
            if (n >= 0) {
                check(std::strlen(out) == size_t(n));
                // No value from the subject is a wildcard.
                if (form == certmap_form::filter && !std::strchr(comps, '*'))
                    check(std::strchr(out, '*') == nullptr);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(file_path().c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    // The quiet log keeps parse errors from the fuzzed file out of the output.
    logcx log{quiet};
    certmap_params params{};
    params.log = &log;
    certmapper *me = certmap_new(file_path().c_str(), &params);
    // A file that does not load leaves nothing to check.
    if (!me)
        return 0;
    check(me->refcount == 1);
    // The first map is held inside the mapper; the walk ends at the list's end or at a map without
    // a name.
    for (const certmap_map *m = &me->maps; m && m->name; m = m->next) {
        check(m->name[0] != '\0' && m->issuer_dn && m->issuer_dn[0] != '\0');
        // Each pair of maps is compared once, against every later map in the list.
        for (const certmap_map *other = m->next; other; other = other->next)
            check(!same_name(m->name, other->name));
        check(m->verifycert == 0 || m->verifycert == 1);
        intptr_t len = 0;
        for (const char *t : {static_cast<const char *>(m->dncomps), static_cast<const char *>(m->filtercomps),
                              m->cmapldapattr})
            len += t ? intptr_t(std::strlen(t)) : 0;
        // Absent component texts count as zero toward the sum that complen must cover.
        check(m->complen >= len);
        if (m->dncomps) {
            check(upper(m->dncomps));
            build_from(m->dncomps);
        }
        if (m->filtercomps) {
            check(upper(m->filtercomps));
            build_from(m->filtercomps);
        }
        // Each map's issuer must be found again through the lookup.
        check(certmap_find_map(me, m->issuer_dn) != nullptr);
    }
    certmap_release(me);
    return 0;
}
