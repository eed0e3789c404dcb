// The codec promises to allocate nothing: a run of its main operations makes
// no allocation through the library's memory, so there is nothing for an
// allocation failure to break.
#include <gtest/gtest.h>

#include <cstdarg>

#include "alloc_torture.h"
#include "vexcore/ldapasn.h"

namespace {

void quiet(logcx *, int, const char *, va_list) {}

TEST(LdapasnAlloc, FormatReadAndDumpAllocateNothing)
{
    auto runs = vextest::torture([](vextest::TortureRun &) {
        unsigned char request[512];
        size_t len = 0;
        const char *attrs[] = {"cn", "mail", nullptr};
        if (ldapasn_format(request, sizeof request, &len, "(d[seeddbfA])", 7, 0x63, "o=vex,c=us", 2, 0, 0, 0, 0,
                           "(&(uid=u)(!(mail=*)))", attrs) != 0)
            return false;
        // A searchResultDone with code 32 and a diagnostic, read back.
        const unsigned char done[] = {0x30, 0x0e, 0x02, 0x01, 0x07, 0x65, 0x09, 0x0a, 0x01,
                                      0x20, 0x04, 0x00, 0x04, 0x02, 'n', 'o'};
        ldapasn_ctx ctx;
        ldapasn_init(&ctx, done, sizeof done);
        int32_t msgid = 0, code = 0;
        int tag = 0, err = 0;
        uint32_t diaglen = 0;
        const char *diag = nullptr;
        if (ldapasn_result(&ctx, 0x65, &msgid, &tag, &code, &diaglen, &diag, &err) != 0 || msgid != 7 || code != 32)
            return false;
        logcx log{quiet};
        ldapasn_dump(&log, LOGCX_DEBUG, '>', request, len);
        ldapasn_dump(&log, LOGCX_DEBUG, '<', done, sizeof done);
        return true;
    });
    EXPECT_EQ(runs.runs, 1);
    EXPECT_EQ(runs.failures, 0);
    EXPECT_EQ(runs.bad, 0);
}

}  // namespace
