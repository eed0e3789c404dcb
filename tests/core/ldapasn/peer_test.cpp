// The codec against OpenLDAP's client library: requests libldap puts on the
// wire compared byte for byte with ours, and random structures written by
// liblber's ber_printf read back with the reader.
#include <gtest/gtest.h>

#include <lber.h>
#include <ldap.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ldapasn_test_util.h"
#include "loopback.h"
#include "vexcore/ldapasn.h"

using ldapasn_test::Bytes;
using ldapasn_test::to_hex;

namespace {

// A loopback listener standing in for a server: libldap connects and writes
// its request, and we keep the bytes. libldap's asynchronous calls return
// once the request is written, so no answer is needed.
class Recorder {
public:
    // On any setup failure ld_ stays null; every test checks ld() before use, so a missing
    // listener or a refused URL shows up as one assertion.
    Recorder()
    {
        if (!listener_.ok())
            return;
        std::string url = "ldap://127.0.0.1:" + std::to_string(listener_.port());
        if (ldap_initialize(&ld_, url.c_str()) != LDAP_SUCCESS)
            return;
        int version = LDAP_VERSION3;
        // Version 3 is set so the bind request carries version 3, which the bind test writes on
        // our side as the literal 3.
        ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    }
    ~Recorder()
    {
        if (ld_)
            ldap_unbind_ext(ld_, nullptr, nullptr);
    }
    // Copying is refused because the object owns the libldap handle, the listener and the accepted
    // connection.
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    LDAP *ld() const { return ld_; }

    // The next whole message libldap wrote; empty on a timeout or close.
    Bytes next()
    {
        // The connection is accepted on the first call and kept for later ones; each libldap
        // request is read in turn off the same stream, so every request sent must be read before
        // the next is compared.
        if (!conn_.ok()) {
            conn_.reset(listener_.accept(5000));
            if (!conn_.ok())
                return {};
        }
        Bytes m;
        // Two bytes give the tag and the first length byte; only single-byte tags are handled,
        // which covers the LDAPMessage SEQUENCE 0x30.
        if (!read_n(m, 2))
            return {};
        size_t len = m[1];
        // Long form: the low seven bits count the length bytes that follow, read big-endian after
        // the two header bytes. For 30 82 01 05, n is 2 and len becomes 0x0105, 261.
        if (len & 0x80) {
            size_t n = len & 0x7F;
            if (!read_n(m, n))
                return {};
            len = 0;
            for (size_t i = 0; i < n; ++i)
                len = len << 8 | m[2 + i];
        }
        // The content is appended to the header, so the returned message starts with its own tag
        // and length and can be compared whole.
        if (!read_n(m, len))
            return {};
        return m;
    }

private:
    // True only when poll reports the one descriptor ready; a timeout after five seconds (0) or an
    // error (-1) gives false.
    static bool wait_readable(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 5000) == 1;
    }
    // Appends exactly n bytes to m, looping because recv may return fewer than asked; each call is
    // capped at the 4096-byte buffer. A timeout, a closed peer (0) or an error fails; n of zero
    // succeeds at once.
    bool read_n(Bytes &m, size_t n)
    {
        while (n > 0) {
            if (!wait_readable(int(conn_.get())))
                return false;
            unsigned char buf[4096];
            ssize_t got = recv(int(conn_.get()), buf, n < sizeof buf ? n : sizeof buf, 0);
            if (got <= 0)
                return false;
            m.insert(m.end(), buf, buf + got);
            n -= static_cast<size_t>(got);
        }
        return true;
    }

    vextest::LoopbackListener listener_;
    // Empty until next() accepts libldap's connection; reset replaces it with the accepted socket.
    vextest::Socket conn_;
    LDAP *ld_ = nullptr;
};

// Writes the SearchRequest that compare asks libldap for: same message ID, application tag 0x63,
// base "o=vex,c=us", subtree scope 2, the zeros for the remaining numeric and boolean fields, the
// filter text and an empty attribute argument matching the null attribute list given to libldap. A
// nonzero return, a refused filter or an encoding that overflows 2048 bytes, gives an empty
// result, which compare reads as refusal.
Bytes format_search(int msgid, const char *filter)
{
    unsigned char buf[2048];
    size_t len = 0;
    if (ldapasn_format(buf, sizeof buf, &len, "(d[seeddbfa])", msgid, 0x63, "o=vex,c=us", 2, 0, 0, 0, 0, filter,
                       "") != 0)
        return {};
    return Bytes(buf, buf + len);
}

// Filters covering every form the grammar has, the escapes, and malformed
// texts. Each is sent by libldap and formatted by us.
const char *const filter_corpus[] = {
    // present
    "(objectClass=*)", "(cn=*)", "(1.2.840.113556.1.4.1=*)", "(cn;lang-en=*)",
    // equality
    "(cn=Babs Jensen)", "(uid=alice)", "(cn=)", "(o=a b c)", "(mail=alice@vex.example)",
    // substrings
    "(cn=a*)", "(cn=*a)", "(cn=*a*)", "(cn=a*b)", "(cn=a*b*c*d)", "(cn=*a*b*)", "(cn=a**b)",
    "(cn=*\\2a*)", "(cn=\\28*\\29)", "(cn=J*n Je*s*n)",
    // ordering and approximate
    "(age>=21)", "(age<=65)", "(sn~=smith)", "(cn>=a*)", "(cn<=)", "(cn~=)",
    // extensible
    "(cn:=Fred)", "(cn:dn:=Fred)", "(cn:DN:=Fred)", "(cn:2.5.13.5:=Fred)", "(cn:dn:2.5.13.5:=Fred)",
    "(:2.5.13.5:=Fred)", "(:dn:2.5.13.5:=Fred)", "(:caseExactMatch:=x)", "(o:dn:=Ace Industry)",
    "(cn:caseIgnoreMatch:=a*b)", "(cn:dnx:=v)", "(cn:=)",
    // escapes
    "(cn=\\2a)", "(cn=\\5c)", "(cn=\\5C)", "(cn=\\28\\29)", "(cn=\\00)", "(cn=\\c3\\a9)", "(cn=\\*)",
    "(cn=\\\\)", "(cn=\\()", "(cn=\\))", "(cn=a\\2Ab)", "(sn>=\\41)", "(cn:=\\2a)",
    // and, or, not
    "(&(a=1)(b=2))", "(|(a=1)(b=2))", "(!(a=1))", "(&(|(a=1)(b=2))(!(c=3)))",
    "(&(objectClass=person)(|(cn=a*)(sn=b*))(!(mail=*)))", "(&(a=1))", "(!(!(a=1)))",
    "(&(&(&(&(a=1)))))", "(|(a=*)(&(b=1)(c=2))(!(d~=4)))", "(!(a=1)(b=2))",
    // directory-like filters
    "(givenName=Alice)", "(telephoneNumber=+1 555 0100)", "(objectClass=inetOrgPerson)", "(2.5.4.3=x)",
    "(mail=*@vex.example)", "(uid=a*e)", "(cn=A*l*i*c*e)", "(cn;binary=\\01\\02)",
    "(modifyTimestamp>=20260101000000Z)", "(uidNumber<=1000)", "(&(uid=a)(uid=b)(uid=c)(uid=d))",
    "(|(cn=a*)(cn=*b)(cn=*c*))", "(!(|(a=1)(b=2)))", "(cn~=Alise)", "(cn=\\2A\\2a)", "(cn=caf\\c3\\a9)",
    "(sn=O'Brien)", "(cn=a,b)", "(cn=x=y)", "(cn=a&b|c!d)",
    // malformed
    "(&)", "(|)", "(!)", "(cn=a", "(cn=a))", "(cn>5)", "(=a)", "()", "(cn=a)(cn=b)", "(cn=a(b)",
    "(cn*=x)", "(cn=a\\)", "(cn=\\zz)", "(cn=\\4)", "(:=x)", "(:dn:=x)", "(cn:2.5*:=x)", "(cn::=x)",
    // forms where the two grammars part
    "cn=a", " (cn=a)", "(cn=a) ", "(cn=**)", "(&(a=1) (b=2))", "(cn~x)", "(c\\6e=a)",
};

// The five ways compare classes one filter; the differences table names one of them per known
// divergence.
enum class Outcome { same, both_refuse, only_libldap, only_ours, bytes_differ };

// The tests compare these texts rather than the enum values, so a mismatch prints readable outcome
// names.
const char *name(Outcome o)
{
    switch (o) {
    case Outcome::same: return "same bytes";
    case Outcome::both_refuse: return "both refuse";
    case Outcome::only_libldap: return "only libldap accepts";
    case Outcome::only_ours: return "only we accept";
    case Outcome::bytes_differ: return "bytes differ";
    }
    return "?";
}

// filter must equal a corpus entry character for character (strcmp); reason is printed when the
// observed outcome is not the listed one.
struct Difference {
    const char *filter;
    Outcome outcome;
    const char *reason;
};

// Where libldap and our grammar part. Each line is checked: should the two
// ever agree on one of these, its line must go.
const Difference differences[] = {
    {"cn=a", Outcome::only_libldap, "libldap wraps a bare item in parentheses; we need one parenthesised filter"},
    {"(&)", Outcome::only_libldap, "libldap sends an empty and (absolute true); and, or, not need an inner filter here"},
    {"(|)", Outcome::only_libldap, "libldap sends an empty or (absolute false); and, or, not need an inner filter here"},
    {"(cn::=x)", Outcome::only_libldap, "libldap takes an empty matching rule; we refuse it"},
    {"(cn=a**b)", Outcome::only_ours, "libldap refuses an empty substring between stars; a run of stars is one to us"},
    {"(cn>=a*)", Outcome::only_ours, "libldap wants \\2a for a star outside equality; to us it is an ordinary character"},
    {"(cn:caseIgnoreMatch:=a*b)", Outcome::only_ours, "as for >=: a star in an extensible value is ordinary to us"},
    {"(&(a=1) (b=2))", Outcome::only_libldap, "libldap skips blanks between filters; to us a blank starts no filter"},
    {"(cn:dn:=Fred)", Outcome::bytes_differ, "dnAttributes TRUE: libldap writes FF, we write 01 (both TRUE in BER)"},
    {"(cn:DN:=Fred)", Outcome::bytes_differ, "dnAttributes TRUE: FF against our 01"},
    {"(cn:dn:2.5.13.5:=Fred)", Outcome::bytes_differ, "dnAttributes TRUE: FF against our 01"},
    {"(:dn:2.5.13.5:=Fred)", Outcome::bytes_differ, "dnAttributes TRUE: FF against our 01"},
    {"(o:dn:=Ace Industry)", Outcome::bytes_differ, "dnAttributes TRUE: FF against our 01"},
};

Outcome compare(Recorder &rec, const char *filter, std::string *detail)
{
    int msgid = 0;
    // libldap parses the filter here; when it refuses, nothing is written, and next() must not be
    // called or it would wait five seconds for a message that never comes.
    int rc = ldap_search_ext(rec.ld(), "o=vex,c=us", LDAP_SCOPE_SUBTREE, filter, nullptr, 0, nullptr, nullptr,
                             nullptr, 0, &msgid);
    Bytes theirs;
    if (rc == LDAP_SUCCESS) {
        theirs = rec.next();
        // libldap reported success, so an empty read means the request never arrived before the
        // timeout or the stream closed.
        EXPECT_FALSE(theirs.empty()) << "libldap said it sent " << filter;
    }
    // Our request reuses libldap's message ID so the two encodings can match byte for byte; when
    // libldap refused, any ID will do since only emptiness is looked at.
    Bytes ours = format_search(rc == LDAP_SUCCESS ? msgid : 1, filter);
    // Refusal by both is tested first, so only_libldap and only_ours each mean exactly one side
    // produced bytes.
    if (theirs.empty() && ours.empty())
        return Outcome::both_refuse;
    if (ours.empty())
        return Outcome::only_libldap;
    if (theirs.empty())
        return Outcome::only_ours;
    // detail is filled only here, for the unexpected-mismatch message in the test.
    if (theirs != ours) {
        *detail = "libldap " + to_hex(theirs) + "\nours    " + to_hex(ours);
        return Outcome::bytes_differ;
    }
    return Outcome::same;
}

// One Recorder serves the whole corpus, so all searches share one connection and are read back in
// the order sent.
TEST(PeerFilters, SearchRequestsMatchLibldapByteForByte)
{
    Recorder rec;
    ASSERT_NE(rec.ld(), nullptr);
    int same = 0;
    for (const char *filter : filter_corpus) {
        const Difference *known = nullptr;
        // A linear scan; should a filter appear twice in the table, the last entry wins.
        for (const Difference &d : differences)
            if (std::strcmp(d.filter, filter) == 0)
                known = &d;
        std::string detail;
        Outcome o = compare(rec, filter, &detail);
        // A listed filter must show exactly its listed outcome, so a divergence that disappears or
        // changes kind fails here too.
        if (known) {
            EXPECT_EQ(name(o), std::string(name(known->outcome))) << filter << ": " << known->reason;
        } else {
            EXPECT_TRUE(o == Outcome::same || o == Outcome::both_refuse) << filter << ": " << name(o) << "\n" << detail;
        }
        // The bool adds 0 or 1.
        same += o == Outcome::same;
    }
    // Refusals alone would prove little: most of the corpus must be encoded.
    EXPECT_GE(same, 60);
}

// Each request is read from the recorder before the next is sent, so next() always returns the
// request just made.
TEST(PeerRequests, BindModifyAddDeleteMatchLibldap)
{
    Recorder rec;
    ASSERT_NE(rec.ld(), nullptr);
    unsigned char buf[1024];
    size_t len = 0;
    int msgid = 0;

    char pw[] = "secret";
    // The length excludes the terminating NUL: sizeof pw is 7, the length 6.
    berval cred{sizeof pw - 1, pw};
    ASSERT_EQ(ldap_sasl_bind(rec.ld(), "cn=admin,o=vex,c=us", LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid),
              LDAP_SUCCESS);
    Bytes bind = rec.next();
    // 0x60 is the BindRequest application tag and 0x80 the context tag [0] of simple credentials;
    // 3 matches the protocol version set in Recorder.
    ASSERT_EQ(ldapasn_format(buf, sizeof buf, &len, "(d[dsS])", msgid, 0x60, 3, "cn=admin,o=vex,c=us", 0x80, pw), 0);
    EXPECT_EQ(to_hex(bind), to_hex(Bytes(buf, buf + len)));

    // v2 holds an embedded NUL: "b\0b" has length 3, so its value is only correct where lengths
    // are passed rather than found by strlen.
    char v1[] = "bob@vex.example", v2[] = "b\0b";
    berval bv1{sizeof v1 - 1, v1}, bv2{sizeof v2 - 1, v2};
    berval *mail_vals[] = {&bv1, &bv2, nullptr};
    char mail[] = "mail", desc[] = "description";
    // LDAP_MOD_BVALUES makes libldap read mod_bvalues; the delete with no values removes the
    // attribute and sends an empty value set.
    LDAPMod m1{LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, mail, {}};
    m1.mod_bvalues = mail_vals;
    LDAPMod m2{LDAP_MOD_DELETE | LDAP_MOD_BVALUES, desc, {}};
    m2.mod_bvalues = nullptr;
    LDAPMod *mods[] = {&m1, &m2, nullptr};
    ASSERT_EQ(ldap_modify_ext(rec.ld(), "uid=bob,o=vex,c=us", mods, nullptr, nullptr, &msgid), LDAP_SUCCESS);
    Bytes modify = rec.next();
    const char *const our_vals[] = {v1, v2, nullptr};
    // Lengths run parallel to our_vals; the second is 3, carrying v2's inner NUL onto the wire as
    // libldap does.
    const uint32_t our_lens[] = {sizeof v1 - 1, sizeof v2 - 1};
    // The same LDAP_MOD_* operation numbers are handed to our encoder, and the all-null entry ends
    // the list.
    const ldapasn_mod changes[] = {{LDAP_MOD_REPLACE, "mail", our_vals, our_lens},
                                   {LDAP_MOD_DELETE, "description", nullptr, nullptr},
                                   {0, nullptr, nullptr, nullptr}};
    ASSERT_EQ(ldapasn_format(buf, sizeof buf, &len, "(d[s(m)])", msgid, 0x66, "uid=bob,o=vex,c=us", changes), 0);
    EXPECT_EQ(to_hex(modify), to_hex(Bytes(buf, buf + len)));

    char oc[] = "objectClass", sn[] = "sn", person[] = "person", builder[] = "Builder";
    char *oc_vals[] = {person, nullptr};
    char *sn_vals[] = {builder, nullptr};
    // Operation 0 without LDAP_MOD_BVALUES makes libldap read mod_values as NUL-terminated
    // strings.
    LDAPMod a1{0, oc, {}}, a2{0, sn, {}};
    a1.mod_values = oc_vals;
    a2.mod_values = sn_vals;
    LDAPMod *attrs[] = {&a1, &a2, nullptr};
    ASSERT_EQ(ldap_add_ext(rec.ld(), "cn=bob,o=vex,c=us", attrs, nullptr, nullptr, &msgid), LDAP_SUCCESS);
    Bytes added = rec.next();
    const char *const our_oc[] = {"person", nullptr};
    const char *const our_sn[] = {"Builder", nullptr};
    // No length array is given here; none of these values contains a NUL. The list again ends with
    // an all-null entry.
    const ldapasn_mod entry[] = {{9, "objectClass", our_oc, nullptr}, {9, "sn", our_sn, nullptr}, {0, nullptr, nullptr, nullptr}};
    ASSERT_EQ(ldapasn_format(buf, sizeof buf, &len, "(d[s(M)])", msgid, 0x68, "cn=bob,o=vex,c=us", entry), 0);
    EXPECT_EQ(to_hex(added), to_hex(Bytes(buf, buf + len)));

    ASSERT_EQ(ldap_delete_ext(rec.ld(), "cn=bob,o=vex,c=us", nullptr, nullptr, &msgid), LDAP_SUCCESS);
    Bytes deleted = rec.next();
    // 0x4A is the DelRequest application tag in primitive form, so the DN is the element's content
    // directly.
    ASSERT_EQ(ldapasn_format(buf, sizeof buf, &len, "(dS)", msgid, 0x4A, "cn=bob,o=vex,c=us"), 0);
    EXPECT_EQ(to_hex(deleted), to_hex(Bytes(buf, buf + len)));
}

// A random BER tree, written by liblber and expected back from the reader.
struct Node {
    // The whole identifier byte, class and constructed bit included, as written and as expected
    // back.
    int tag;
    bool constructed;
    // Meaningful only when constructed is false.
    enum { integer, enumerated, boolean, octets } kind;
    // Holds the integer, the enumerated value, or 0 or 1 for a boolean.
    int32_t ival;
    std::string text;
    std::vector<Node> children;
};

// depth is 1 for the root's children; a child at depth d is constructed only while d is below
// LDAPASN_MAXLEVEL, so with the root's own level the deepest open element is at level
// LDAPASN_MAXLEVEL.
Node random_node(std::mt19937 &rng, int depth)
{
    Node n{};
    // Constructed elements up to the reader's eight open levels.
    if (depth < LDAPASN_MAXLEVEL && rng() % 3 == 0) {
        n.constructed = true;
        // Half SEQUENCE 0x30, a quarter SET 0x31, a quarter context-specific constructed tags 0xA0
        // to 0xBD, whose numbers below 31 fit one identifier byte.
        n.tag = rng() % 2 ? 0x30 : (rng() % 2 ? 0x31 : static_cast<int>(0xA0 | (rng() % 30)));
        // Zero to four children, so empty constructed elements are produced too.
        int kids = static_cast<int>(rng() % 5);
        for (int i = 0; i < kids; ++i)
            n.children.push_back(random_node(rng, depth + 1));
        return n;
    }
    switch (rng() % 4) {
    case 0: {
        n.kind = Node::integer;
        n.tag = rng() % 4 ? 0x02 : static_cast<int>(0x80 | (rng() % 30));
        // Shifting a random 32-bit value right by 0 to 31 spreads magnitudes so one- to four-byte
        // contents all occur; a shift of 31 leaves only 0 or -1.
        int shift = static_cast<int>(rng() % 32);
        n.ival = static_cast<int32_t>(rng()) >> shift;
        break;
    }
    case 1:
        n.kind = Node::enumerated;
        n.tag = 0x0A;
        // 0 to 99, always a one-byte content.
        n.ival = static_cast<int32_t>(rng() % 100);
        break;
    case 2:
        n.kind = Node::boolean;
        n.tag = 0x01;
        n.ival = rng() % 2;
        break;
    default: {
        n.kind = Node::octets;
        n.tag = rng() % 4 ? 0x04 : static_cast<int>(0x80 | (rng() % 30));
        // Mostly short, sometimes long enough for two- and three-byte lengths.
        size_t len = rng() % 40 == 0 ? rng() % 70000 : rng() % 40;
        for (size_t i = 0; i < len; ++i)
            n.text.push_back(static_cast<char>(rng()));
        break;
    }
    }
    return n;
}

// Mirrors the Node tree through ber_printf format letters and stops at the first call that fails.
bool write_node(BerElement *ber, const Node &n)
{
    auto tag = static_cast<ber_tag_t>(n.tag);
    if (n.constructed) {
        // A SET is opened with liblber's '[' and closed with ']', which supply tag 0x31; every
        // other constructed tag is given explicitly with 't' before '{'.
        int rc = n.tag == 0x31 ? ber_printf(ber, "[") : ber_printf(ber, "t{", tag);
        if (rc < 0)
            return false;
        for (const Node &c : n.children)
            if (!write_node(ber, c))
                return false;
        return ber_printf(ber, n.tag == 0x31 ? "]" : "}") >= 0;
    }
    switch (n.kind) {
    case Node::integer:
        // The casts are needed because ber_printf takes variadic arguments of liblber's own
        // integer and length types.
        return ber_printf(ber, "ti", tag, static_cast<ber_int_t>(n.ival)) >= 0;
    case Node::enumerated:
        return ber_printf(ber, "e", static_cast<ber_int_t>(n.ival)) >= 0;
    case Node::boolean:
        return ber_printf(ber, "b", static_cast<ber_int_t>(n.ival)) >= 0;
    case Node::octets:
        return ber_printf(ber, "to", tag, n.text.data(), static_cast<ber_len_t>(n.text.size())) >= 0;
    }
    return false;
}

// Reads back what write_node wrote, in the same order; err is the shared sticky cell, so after the
// first failure the remaining reads do nothing and the caller sees the first code.
void read_node(ldapasn_ctx *ctx, const Node &n, int *err)
{
    if (n.constructed) {
        // Saves the current level so the check after uplevel can show the element was entered and
        // left exactly once.
        ldapasn_ctx probe = *ctx;
        ldapasn_TLV(ctx, n.tag, nullptr, nullptr, nullptr, err);
        // Counting without consuming leaves the position at the first child, so the children are
        // still read one by one below.
        EXPECT_EQ(ldapasn_TLcount(ctx, nullptr, 0, err), static_cast<int>(n.children.size()));
        for (const Node &c : n.children)
            read_node(ctx, c, err);
        // Every child consumed means nothing is left for uplevel to refuse.
        EXPECT_EQ(ldapasn_TLavail(ctx, err), 0);
        ldapasn_uplevel(ctx, err);
        EXPECT_EQ(ctx->level, probe.level);
        return;
    }
    if (n.kind == Node::octets) {
        uint32_t len = 0;
        const unsigned char *p = nullptr;
        if (ldapasn_TLV(ctx, n.tag, nullptr, &len, &p, err) == 0) {
            // p points into the flattened buffer, len bytes long; comparing as strings checks
            // embedded NULs too.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), len), n.text);
        }
        return;
    }
    if (n.kind == Node::boolean) {
        uint32_t len = 0;
        const unsigned char *p = nullptr;
        if (ldapasn_TLV(ctx, 0x01, nullptr, &len, &p, err) == 0) {
            ASSERT_EQ(len, 1u);
            // Only truth is compared, not the byte, since TRUE may be written as FF or 01.
            EXPECT_EQ(p[0] != 0, n.ival != 0);
        }
        return;
    }
    int32_t v = 0;
    // Integers and enumerated values both go through ldapasn_int with their own tag, 0x0A for
    // enumerated.
    if (ldapasn_int(ctx, n.tag, &v, err) == 0) {
        EXPECT_EQ(v, n.ival);
    }
}

TEST(PeerStructures, RandomBerPrintfTreesReadBackIdentically)
{
    // A fixed seed makes the 3000 trees the same on every run, so a failing round can be
    // reproduced.
    std::mt19937 rng(4511);
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE(round);
        Node root{};
        root.constructed = true;
        root.tag = 0x30;
        // One to six children, so the root SEQUENCE is never empty.
        int kids = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < kids; ++i)
            root.children.push_back(random_node(rng, 1));
        BerElement *ber = ber_alloc_t(LBER_USE_DER);
        ASSERT_NE(ber, nullptr);
        ASSERT_TRUE(write_node(ber, root));
        berval *flat = nullptr;
        // ber_flatten copies the encoding into a new berval, released by ber_bvfree after the
        // read; ber_free with 1 releases the element and its own buffer.
        ASSERT_EQ(ber_flatten(ber, &flat), 0);
        ber_free(ber, 1);
        ldapasn_ctx ctx;
        int err = 0;
        ldapasn_init(&ctx, flat->bv_val, static_cast<uint32_t>(flat->bv_len));
        read_node(&ctx, root, &err);
        EXPECT_EQ(err, 0) << ctx.errmsg;
        // Nothing left at level 0 means the reader consumed the whole encoding, with no trailing
        // bytes.
        EXPECT_EQ(ctx.remain[0], 0u);
        EXPECT_EQ(ctx.level, 0);
        ber_bvfree(flat);
        // Stops at the first failing round so the output holds one trace rather than thousands.
        if (HasFailure())
            break;
    }
}

}  // namespace
