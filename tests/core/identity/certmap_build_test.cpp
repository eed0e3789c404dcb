// DNs and filters built from a certificate's subject, and the parts of a
// mapping that end before the directory is asked. Runs natively and under
// Wine.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "certmap_files.h"
#include "identity/certmap_internal.h"
#include "log_capture.h"
#include "vexcore/certmap.h"

namespace {

using certmaptest::TempDir;
using certmaptest::TextCert;

// One subject and component list with the DN and filter expected from them; what also becomes the
// test's name.
struct BuildCase {
    const char *what;
    std::string subject;
    const char *comps;
    const char *dn;      // null: the build fails
    const char *filter;  // null: the build fails
};

// The DN form keeps values DN-escaped, with comma, =, + and quotes behind a backslash; the filter
// form unescapes them, escapes *, parentheses and backslash as hex, and wraps the pairs in (&...)
// in list order.
const BuildCase kBuilds[] = {
    {"list order, not subject order", "CN=Joe, O=Example", "O, CN", "O=Example,CN=Joe", "(&(O=Example)(CN=Joe))"},
    {"E gives MAIL", "E=joe@example.com, CN=Joe, O=Example", "E, CN", "MAIL=joe@example.com,CN=Joe",
     "(&(MAIL=joe@example.com)(CN=Joe))"},
    {"explicit attribute", "E=joe@example.com, CN=Joe", "E=MAIL CN=COMMONNAME", "MAIL=joe@example.com,COMMONNAME=Joe",
     "(&(MAIL=joe@example.com)(COMMONNAME=Joe))"},
    {"MAIL in the subject answers E", "MAIL=joe@example.com, CN=Joe", "E", "MAIL=joe@example.com",
     "(&(MAIL=joe@example.com))"},
    {"names without case", "cn=Joe,o=Example", "CN", "CN=Joe", "(&(CN=Joe))"},
    {"separators ; and + and blanks", "CN=Joe + UID=joe ; O=Example", "UID,O", "UID=joe,O=Example",
     "(&(UID=joe)(O=Example))"},
    {"the first of two", "OU=Sales, OU=People, O=Example", "OU", "OU=Sales", "(&(OU=Sales))"},
    {"a missing name adds nothing", "CN=Joe", "OU, CN", "CN=Joe", "(&(CN=Joe))"},
    {"trailing blanks are no part of a value", "CN=Joe   , O=Example", "CN", "CN=Joe", "(&(CN=Joe))"},
    {"an escaped trailing blank is", "CN=Joe\\ , O=Example", "CN", "CN=Joe\\ ", "(&(CN=Joe ))"},
    {"quoted", "CN=\"Smith, John\", O=Example", "CN", "CN=Smith\\, John", "(&(CN=Smith, John))"},
    {"quoted with escaped quote", "CN=\"say \\\"hi\\\"\"", "CN", "CN=say \\\"hi\\\"", "(&(CN=say \"hi\"))"},
    {"escaped comma", "CN=Smith\\, John,O=Example", "CN", "CN=Smith\\, John", "(&(CN=Smith, John))"},
    {"hex escapes decode", "CN=a\\2Cb", "CN", "CN=a\\,b", "(&(CN=a,b))"},
    {"leading hash", "CN=\\#1", "CN", "CN=\\#1", "(&(CN=#1))"},
    // A value can never widen the filter or reach past its own component.
    {"star", "CN=*", "CN", "CN=*", "(&(CN=\\2A))"},
    {"escaped star", "CN=vic\\2A", "CN", "CN=vic*", "(&(CN=vic\\2A))"},
    {"parentheses", "CN=x)(uid=victim", "CN", "CN=x)(uid\\=victim", "(&(CN=x\\29\\28uid=victim))"},
    {"backslash", "CN=a\\\\b", "CN", "CN=a\\\\b", "(&(CN=a\\5Cb))"},
    {"a plus inside a value", "CN=a\\+uid=victim", "CN", "CN=a\\+uid\\=victim", "(&(CN=a+uid=victim))"},
    // Failures.
    {"nothing matches", "CN=Joe", "OU", nullptr, nullptr},
    {"empty list", "CN=Joe", "", nullptr, nullptr},
    {"empty explicit attribute", "CN=Joe", "CN=", nullptr, nullptr},
    {"a pair without =", "CN", "CN", nullptr, nullptr},
    {"an unterminated quote", "CN=\"Joe", "CN", nullptr, nullptr},
    {"text after a quote", "CN=\"Joe\" x", "CN", nullptr, nullptr},
    {"a lone backslash at the end", "CN=Joe\\", "CN", nullptr, nullptr},
    // Escaped as \00 it still names cn=victim to a server that compares up
    // to the NUL (389 Directory Server does): such a value builds nothing.
    {"NUL", "CN=victim\\00x", "CN", nullptr, nullptr},
};

// Each kBuilds entry runs as a test of its own.
class CertmapBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(CertmapBuild, BothForms)
{
    const BuildCase &c = GetParam();
    char out[256];
    // certmap_build returns the length written, or -1 when the build fails; the same subject is
    // built once in each form.
    long n = certmap_build(c.subject.c_str(), c.comps, certmap_form::dn, out, sizeof out);
    if (c.dn) {
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(out, size_t(n)), c.dn);
    } else {
        EXPECT_EQ(n, -1);
    }
    n = certmap_build(c.subject.c_str(), c.comps, certmap_form::filter, out, sizeof out);
    if (c.filter) {
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(out, size_t(n)), c.filter);
    } else {
        EXPECT_EQ(n, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Subjects, CertmapBuild, ::testing::ValuesIn(kBuilds),
                         [](const ::testing::TestParamInfo<BuildCase> &info) {
                             return certmaptest::case_name(info.param.what);
                         });

TEST(CertmapBuildRoom, OutputThatDoesNotFitFails)
{
    char out[32];
    const char *subject = "CN=Joe, O=Example";
    long whole = certmap_build(subject, "CN, O", certmap_form::filter, out, sizeof out);
    // The filter "(&(CN=Joe)(O=Example))" is 22 characters.
    ASSERT_EQ(whole, long(std::strlen("(&(CN=Joe)(O=Example))")));
    EXPECT_EQ(certmap_build(subject, "CN, O", certmap_form::filter, out, size_t(whole) + 1), whole);
    // 23 bytes suffice but exactly 22 do not, so the room must hold one byte more than the text.
    EXPECT_EQ(certmap_build(subject, "CN, O", certmap_form::filter, out, size_t(whole)), -1);
    // A zero-sized buffer fails even though the DN would be non-empty.
    EXPECT_EQ(certmap_build(subject, "CN, O", certmap_form::dn, out, 0), -1);
    // a*b escapes to a\2Ab, five characters: 5 bytes fail, while 6 hold it with its NUL and return
    // 5.
    EXPECT_EQ(certmap_escape_filter("a*b", 3, out, 5), -1);
    EXPECT_EQ(certmap_escape_filter("a*b", 3, out, 6), 5);
    EXPECT_STREQ(out, "a\\2Ab");
}

// ---- mappings that end before a search ----

struct Calls {
    int n = 0;
    // done is the completion callback; each call bumps n, which the tests compare with the number
    // of mappings started.
    static void done(void *arg) { ++static_cast<Calls *>(arg)->n; }
};

// A client that must never be called: these mappings end first.
struct NoClient {
    // head points at ops, whose entries are all left null.
    ldap_client head{&ops};
    static inline ldap_client_ops ops{};
};

class CertmapStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        certmap_params p{};
        p.basedn = "o=internet";
        p.ldap_pool = &client_.head;
        p.log = log_.cx();
        p.callback = Calls::done;
        p.cb_arg = &calls_;
        TextCert::use(&p);
        // Map a for issuer CN=CA has an empty dncomps entry, so these mappings end before a search
        // and NoClient's table is never reached.
        me_ = certmap_new(dir_.write("c", "certmap a CN=CA\na:dncomps\n").c_str(), &p);
        ASSERT_NE(me_, nullptr);
    }
    void TearDown() override
    {
        if (me_) {
            // Only the reference from certmap_new may remain at the end of a test.
            EXPECT_EQ(me_->refcount, 1) << "a mapping kept its reference";
            certmap_release(me_);
        }
    }

    TempDir dir_;
    NoClient client_;
    vextest::CapturedLog log_;
    Calls calls_;
    certmapper *me_ = nullptr;
};

TEST_F(CertmapStart, NoCertificateOrNoMapperCallsBackOnce)
{
    // uid and error start at values the call must overwrite: with no certificate they become null
    // and 0.
    char *uid = reinterpret_cast<char *>(1);
    int error = -1;
    certmap_certtouid(me_, nullptr, nullptr, nullptr, &uid, &error);
    EXPECT_EQ(uid, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(calls_.n, 1);

    // With no default set, a call with a null mapper has nothing to map with, yet the callback
    // still runs once and nothing is logged.
    certmap_setdefault(nullptr);
    TextCert cert("CN=CA", "CN=Joe");
    certmap_params p{};
    // p gets me_'s settings, including the callback, which is why the null-mapper call still
    // counts.
    certmap_initparams(me_, &p);
    certmap_certtouid(nullptr, &p, nullptr, cert.cert(), &uid, nullptr);
    EXPECT_EQ(calls_.n, 2);
    EXPECT_TRUE(log_.lines.empty()) << log_.text();
}

TEST_F(CertmapStart, ANameTheHostCannotGiveEndsTheMapping)
{
    certmap_params p{};
    certmap_initparams(me_, &p);
    // Returns null for the text "none", so each case makes exactly one of the two names fail to
    // convert.
    p.cert_nametoascii = [](void *name) -> char * {
        auto *text = static_cast<std::string *>(name);
        return *text == "none" ? nullptr : TextCert::nametoascii(name);
    };
    struct Case {
        const char *issuer, *subject, *message;
    } cases[] = {{"none", "CN=Joe", "Failed to get issuer DN from client certificate\n"},
                 {"CN=CA", "none", "Failed to get subject from client certificate\n"}};
    for (const auto &c : cases) {
        log_.lines.clear();
        TextCert cert(c.issuer, c.subject);
        char *uid = nullptr;
        certmap_certtouid(me_, &p, nullptr, cert.cert(), &uid, nullptr);
        EXPECT_EQ(uid, nullptr);
        ASSERT_EQ(log_.lines.size(), 1u);
        // Each failure logs one error line saying which name failed, and the callback still runs
        // once per case.
        EXPECT_EQ(log_.lines[0], std::make_pair(int(LOGCX_ERR), std::string(c.message)));
    }
    EXPECT_EQ(calls_.n, 2);
}

TEST_F(CertmapStart, AnotherIssuerWithoutDefaultMapIsToldAndTheSubjectWithoutSearchIsNotMapped)
{
    // Map "a" skips the DN search and has no filter: nothing left to search.
    TextCert ours("CN=CA", "CN=Joe");
    char *uid = nullptr;
    certmap_certtouid(me_, nullptr, nullptr, ours.cert(), &uid, nullptr);
    EXPECT_EQ(uid, nullptr);
    ASSERT_EQ(log_.lines.size(), 1u);
    // With no DN search and no filter, the subject is reported as not mapped and the callback runs
    // once.
    EXPECT_EQ(log_.lines[0], std::make_pair(int(LOGCX_ERR), std::string("Certificate subject 'CN=Joe' not mapped\n")));
    EXPECT_EQ(calls_.n, 1);
}

TEST_F(CertmapStart, TheDefaultMapperServesACallWithoutOne)
{
    certmap_setdefault(me_);
    TextCert cert("CN=CA", "CN=Joe");
    char *uid = nullptr;
    certmap_certtouid(nullptr, nullptr, nullptr, cert.cert(), &uid, nullptr);
    EXPECT_EQ(calls_.n, 1);
    // The count is 1 while me_ is still the default, so neither setting the default nor the
    // finished call keeps a reference.
    EXPECT_EQ(me_->refcount, 1);
    // The default is cleared before TearDown releases me_.
    certmap_setdefault(nullptr);
}

using CertmapStartDeathTest = CertmapStart;

TEST_F(CertmapStartDeathTest, MissingRequirementsStopTheProcess)
{
    TextCert cert("CN=CA", "CN=Joe");
    char *uid = nullptr;
    // The message is matched as a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(certmap_certtouid(me_, nullptr, nullptr, cert.cert(), nullptr, nullptr),
                 "Assertion failed: out_uid != \\(char \\*\\*\\)0, file certmapper, line 1137");
    certmap_params p{};
    certmap_initparams(me_, &p);
    struct Case {
        void (*breaks)(certmap_params *);
        const char *message;
    } cases[] = {
        {[](certmap_params *q) { q->basedn = nullptr; },
         "Assertion failed: params->basedn != \\(const char \\*\\)0, file certmapper, line 1147"},
        {[](certmap_params *q) { q->ldap_pool = nullptr; },
         "Assertion failed: params->lpool \\|\\| params->ldap_pool, file certmapper, line 1148"},
        {[](certmap_params *q) { q->cert_nametoascii = nullptr; },
         "Assertion failed: params->cert_nametoascii, file certmapper, line 1149"},
        {[](certmap_params *q) { q->cert_freestr = nullptr; },
         "Assertion failed: params->cert_freestr, file certmapper, line 1150"},
    };
    // Each case copies the valid p and breaks one field, so only that assertion can fire; the
    // ldap_pool one accepts either lpool or ldap_pool.
    for (const auto &c : cases) {
        certmap_params broken = p;
        c.breaks(&broken);
        EXPECT_DEATH(certmap_certtouid(me_, &broken, nullptr, cert.cert(), &uid, nullptr), c.message);
    }
}

}  // namespace

namespace {

using certmaptest::TempDir;
using certmaptest::TextCert;

// A directory of one entry, answered from memory: its identifier values are
// whatever a case needs, NUL bytes and all. The client is its own result and
// entry, so that reading values, which gets no handle, still finds it.
struct OneEntryClient {
    ldap_client head{&ops};  // first
    std::vector<std::string> uids;
    static inline const std::string entry_dn = "uid=x,o=internet";
    // Built once by a lambda that sets only the entries these mappings use; the rest stay null.
    static inline ldap_client_ops ops = [] {
        ldap_client_ops o{};
        // The search result is the client itself, and first_entry hands it back as the entry, so
        // each message pointer is really this OneEntryClient.
        o.search_s = [](ldap_client *ld, const char *, int, const char *, char **, int, ldap_client_message **r) {
            *r = reinterpret_cast<ldap_client_message *>(ld);
            return 0;
        };
        o.count_entries = [](ldap_client_message *, int *n) {
            *n = 1;
            return 0;
        };
        o.first_entry = [](ldap_client_message *r, ldap_client_message **e) {
            *e = r;
            return 0;
        };
        // The DN comes from TextCert::nametoascii so free_text can give it back with
        // TextCert::freestr.
        o.get_dn = [](ldap_client_message *, char **dn) {
            *dn = TextCert::nametoascii(const_cast<std::string *>(&entry_dn));
            return 0;
        };
        o.free_text = [](char *t) {
            TextCert::freestr(t);
            return 0;
        };
        // Builds a null-terminated array of one value per uids item, each pointing at the string's
        // bytes with its full size, so a NUL inside a value reaches the mapper.
        o.get_values_len = [](ldap_client_message *entry, const char *, ldap_client_value ***out) {
            auto *self = reinterpret_cast<OneEntryClient *>(entry);
            auto **list = new ldap_client_value *[self->uids.size() + 1];
            for (size_t i = 0; i < self->uids.size(); ++i)
                list[i] = new ldap_client_value{static_cast<unsigned long>(self->uids[i].size()), self->uids[i].data()};
            list[self->uids.size()] = nullptr;
            *out = list;
            return 0;
        };
        // Frees what get_values_len built; a null list is passed over.
        o.free_values_len = [](ldap_client_value **v) {
            for (ldap_client_value **p = v; p && *p; ++p)
                delete *p;
            delete[] v;
            return 0;
        };
        o.free_result = [](ldap_client_message *) { return 0; };
        o.err2string = [](int) { return "stub"; };
        return o;
    }();
};

TEST(CertmapIdentifier, OnlyOneWholeNonEmptyValueIsAnIdentifier)
{
    TempDir dir;
    struct Case {
        const char *what;
        std::vector<std::string> uids;
        const char *uid;  // null: none
        const char *message;
    } cases[] = {
        {"one value", {"joe"}, "joe", ""},
        {"empty", {""}, nullptr, "Certmap entry 'uid=x,o=internet' empty uid\n"},
        {"none", {}, nullptr, "Certmap entry 'uid=x,o=internet' empty uid\n"},
        // Cut at its NUL it would be another user.
        {"a NUL inside", {std::string("victim\0x", 8)}, nullptr, "Certmap entry 'uid=x,o=internet' uid holds a NUL byte\n"},
        {"two", {"a", "b"}, nullptr,
         "Certmap entry 'uid=x,o=internet': multiple values of 'uid' not permitted (values: 'a' 'b' ...)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        OneEntryClient client;
        // Each case gets its own client values, log and mapper, so nothing carries over between
        // cases.
        client.uids = c.uids;
        vextest::CapturedLog log;
        certmap_params p{};
        p.basedn = "o=internet";
        p.ldap_pool = &client.head;
        p.log = log.cx();
        TextCert::use(&p);
        certmapper *me = certmap_new(dir.write("c", "").c_str(), &p);
        ASSERT_NE(me, nullptr);
        TextCert cert("CN=CA", "CN=Joe");
        char *uid = nullptr;
        certmap_certtouid(me, nullptr, nullptr, cert.cert(), &uid, nullptr);
        if (c.uid) {
            ASSERT_NE(uid, nullptr);
            EXPECT_STREQ(uid, c.uid);
        } else {
            EXPECT_EQ(uid, nullptr);
        }
        EXPECT_EQ(log.text(), c.message);
        // certmap_freeuid is called also in the cases where uid stayed null.
        certmap_freeuid(me, uid);
        certmap_release(me);
    }
}

TEST(CertmapIdentifier, ComesFromTheMappersContextWhateverTheCallNames)
{
    // certmap_freeuid gives an identifier back through the mapper's context:
    // it must come from there, not from the context of the call's parameters.
    struct Counting {
        // base is the first member, so realloc_fn can cast the memcx pointer back to the whole
        // Counting.
        memcx base{&Counting::realloc_fn, std::abort};
        long live = 0;
        // Size 0 frees and lowers live when a block was given; an allocation from null raises it;
        // resizing an existing block leaves the count alone.
        static void *realloc_fn(memcx *cx, void *old, size_t size)
        {
            auto *self = reinterpret_cast<Counting *>(cx);
            if (size == 0) {
                if (old)
                    --self->live;
                std::free(old);
                return nullptr;
            }
            void *block = std::realloc(old, size);
            if (block && !old)
                ++self->live;
            return block;
        }
    } mapper_cx, call_cx;
    TempDir dir;
    OneEntryClient client;
    client.uids = {"joe"};
    certmap_params p{};
    p.basedn = "o=internet";
    p.ldap_pool = &client.head;
    p.memcx = &mapper_cx.base;
    TextCert::use(&p);
    certmapper *me = certmap_new(dir.write("c", "").c_str(), &p);
    ASSERT_NE(me, nullptr);
    certmap_params call = p;
    // The call's parameters differ from p only in their memory context.
    call.memcx = &call_cx.base;
    TextCert cert("CN=CA", "CN=Joe");
    char *uid = nullptr;
    certmap_certtouid(me, &call, nullptr, cert.cert(), &uid, nullptr);
    ASSERT_NE(uid, nullptr);
    EXPECT_EQ(mapper_cx.live, 2);  // the mapper and the identifier
    EXPECT_EQ(call_cx.live, 0);    // the request, already gone
    certmap_freeuid(me, uid);
    certmap_release(me);
    // Freeing the identifier and releasing the mapper give every block back to mapper_cx.
    EXPECT_EQ(mapper_cx.live, 0);
    EXPECT_EQ(call_cx.live, 0);
}

}  // namespace
