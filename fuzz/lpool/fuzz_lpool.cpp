// The pool's receiving side: the input is what the directory server answers,
// handed to the pool through a socket context whose synchronous reads return
// it in pieces of fuzzer-chosen sizes, for a search (with continuation
// references and referrals back to the pool's host), a credential check and
// each change. Every run must end with either a failure code or code 0 and
// entries that read back whole through the accessors, its callback run
// exactly once, and nothing left behind.
//
// Input: byte 0 chooses the operation (low 3 bits) and whether the pool binds
// (bit 7); bytes 1 to 4 are the read sizes, used in turn (0: all the room);
// the rest is the server's byte stream, shared by every connection the
// operation opens. When it runs out, reads see the peer close.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "vexcore/async_glue.h"
#include "vexcore/lpool.h"

namespace {

using fuzzsupport::check;

// Connects go to a real loopback listener (the synchronous road opens its
// own socket); nothing is read from or written to it.
struct Listener {
    int fd = -1;
    int port = 0;
};

const Listener &listener()
{
    static const Listener l = [] {
        Listener made;
        made.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        check(made.fd >= 0 && ::bind(made.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              ::listen(made.fd, 512) == 0 && ::getsockname(made.fd, reinterpret_cast<sockaddr *>(&a), &len) == 0);
        made.port = ntohs(a.sin_port);
        return made;
    }();
    return l;
}

// Drops the connections a run left in the listener's backlog.
void drain_listener()
{
    for (int c; (c = ::accept4(listener().fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
        ::close(c);
}

struct Feed {
    const uint8_t *data = nullptr;
    size_t left = 0;
    uint8_t sizes[4] = {};
    unsigned turn = 0;
    int open_streams = 0;
};
Feed feed;

struct Stream {
    int fd;
};

async_glue glue()
{
    async_glue g{};
    g.label = ASYNC_SOCKETCTX_LABEL_V1;
    g.stream_wrap = [](int sock) -> async_stream * {
        ++feed.open_streams;
        return reinterpret_cast<async_stream *>(new Stream{sock});
    };
    g.wrapped = [](async_stream *, int) { return 0; };
    g.read_timeout = [](async_stream *, int32_t) { return 0; };
    g.write_timeout = [](async_stream *, int32_t) { return 0; };
    g.stream_close = [](async_stream *s, int) {
        auto *st = reinterpret_cast<Stream *>(s);
        ::close(st->fd);
        delete st;
        --feed.open_streams;
        return 0;
    };
    g.write = [](async_stream *, const void *buf, int len) -> int {
        check(buf != nullptr && len > 0);
        return len;
    };
    g.read = [](async_stream *, void *buf, int room) -> int {
        check(room > 0);
        if (feed.left == 0)
            return ASYNC_IO_CLOSED;
        size_t want = feed.sizes[feed.turn++ % 4];
        size_t n = std::min({want == 0 ? static_cast<size_t>(room) : want, static_cast<size_t>(room), feed.left});
        std::memcpy(buf, feed.data, n);
        feed.data += n;
        feed.left -= n;
        return static_cast<int>(n);
    };
    return g;
}

void walk(const lpool_result *r)
{
    lpool_entry *first = nullptr;
    int nentries = -1, nattrs = -1, nvals = -1;
    int code = lpool_result_info(r, nullptr, &first, &nentries, &nattrs, &nvals);
    // A failure carries whatever code the server sent (any integer, even a
    // negative one), with a text for it; so does a success without entries.
    if (code != 0 || nentries == 0) {
        const char *text = nullptr;
        lpool_result_info(r, &text, nullptr, nullptr, nullptr, nullptr);
        check(text != nullptr && nentries == 0 && first == nullptr);
        (void)std::strlen(text);
        return;
    }
    check(nentries > 0 && first != nullptr && first == lpool_first_entry(r) && lpool_is_result(r) == 1);
    int seen = 0;
    for (lpool_entry *e = first; e; e = lpool_next_entry(e)) {
        ++seen;
        check(lpool_is_entry(e) == 1);
        const char *dn = nullptr;
        int dnlen = -1, numattr = -1, numval = -1, charsize = -1;
        check(lpool_entry_info(e, &dn, &dnlen, &numattr, &numval, &charsize) == 0);
        check(dn != nullptr && dnlen >= 0 && dn[dnlen] == '\0' && numattr >= 0 && numval >= 0);
        char small[8];
        int copied = -1;
        lpool_copy_dn(e, small, sizeof small, &copied);
        check(std::strlen(small) < sizeof small);
        int values_seen = 0;
        for (int i = 1; i <= numattr; ++i) {
            const char *name = nullptr;
            int namelen = -1;
            const char *const *values = nullptr;
            const uint32_t *lengths = nullptr;
            check(lpool_attr_info(e, i, &name, &namelen, &values, &lengths) == 0);
            check(name != nullptr && namelen >= 0 && name[namelen] == '\0' && values != nullptr);
            int k = 0;
            for (; values[k]; ++k) {
                check(lengths != nullptr);
                check(values[k][lengths[k]] == '\0');
                ++values_seen;
            }
            if (std::strlen(name) == static_cast<size_t>(namelen)) {
                const char *const *found = nullptr;
                check(lpool_find_attr(e, name, &found, nullptr) == 0 && found != nullptr);
                if (k > 0) {
                    char buf[16];
                    int len = -1;
                    int rc = lpool_copy_value(e, name, 1, buf, sizeof buf, &len);
                    check(rc == 0 || rc == 95 || rc == 19);
                }
            }
            char nb[8];
            lpool_copy_attrname(e, i, nb, sizeof nb, nullptr);
            check(std::strlen(nb) < sizeof nb);
        }
        check(lpool_attr_info(e, numattr + 1, nullptr, nullptr, nullptr, nullptr) == -1);
        check(values_seen == numval);
    }
    check(seen == nentries);
}

void count_call(void *arg) { ++*static_cast<int *>(arg); }

logcx quiet_log{fuzzsupport::quiet};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    const int op = data[0] & 7;
    const bool binds = (data[0] & 0x80) != 0;
    feed = Feed{};
    std::memcpy(feed.sizes, data + 1, 4);
    feed.data = data + 5;
    feed.left = size - 5;

    static async_glue socketcx = glue();
    // The port is configured, not written: a referral to "ldap://127.0.0.1/"
    // names the pool's own host, and the corpus does not depend on the port.
    lpool_ctx *pool = nullptr;
    check(lpool_new(&pool, "127.0.0.1", binds ? "cn=admin,o=test" : nullptr, binds ? "secret" : nullptr, &quiet_log,
                    nullptr) == 0);
    lpool_setsocket(pool, &socketcx);
    lpool_config c{};
    check(lpool_getconfig(pool, &c, LPOOL_CONFIG_VERSION) == 0);
    c.port = listener().port;
    c.timeout = 2;
    c.connect_timeout = 2;
    c.maxconn = 2;
    check(lpool_setconfig(pool, &c, LPOOL_CONFIG_VERSION) == 0);

    int calls = 0;
    static const char *const attrs[] = {"cn", "mail", "objectClass", nullptr};
    static const char *const values[] = {"a", "b", nullptr};
    static const lpool_mod mods[] = {{0, "cn", values, nullptr}, {2, "mail", values, nullptr}, {1, "sn", nullptr, nullptr},
                                     {0, nullptr, nullptr, nullptr}};
    if (op <= 2) {
        lpool_result *r = nullptr;
        lpool_search(pool, &r, nullptr, "o=test", op == 0 ? LPOOL_SCOPE_SUBTREE : LPOOL_SCOPE_BASE,
                     op == 2 ? "(uid=a)" : nullptr, op == 1 ? attrs : nullptr, nullptr, nullptr, nullptr, count_call,
                     &calls);
        check(r != nullptr);
        walk(r);
        lpool_result_release(pool, r);
    } else {
        int lderr = -1;
        switch (op) {
        case 3:
            lpool_auth(pool, &lderr, nullptr, "uid=a,o=test", "password", nullptr, nullptr, count_call, &calls);
            break;
        case 4:
            lpool_modify(pool, &lderr, nullptr, "uid=a,o=test", mods, nullptr, nullptr, nullptr, count_call, &calls);
            break;
        case 5:
            lpool_add(pool, &lderr, nullptr, "uid=a,o=test", mods, nullptr, nullptr, nullptr, count_call, &calls);
            break;
        default:
            lpool_delete(pool, &lderr, nullptr, "uid=a,o=test", nullptr, nullptr, nullptr, count_call, &calls);
            break;
        }
        check(lpool_errstr(nullptr, lderr) != nullptr);
    }
    check(calls == 1);
    lpool_release(pool);
    check(feed.open_streams == 0);
    drain_listener();
    return 0;
}
