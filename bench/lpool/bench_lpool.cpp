// The pool against libldap, interleaved round by round in one run:
//  1. throughput of synchronous base-scope searches of one entry against the
//     private slapd: the pool (one bound connection per thread) against
//     ldap_search_ext_s on one bound connection per thread, 1 and 2 threads;
//  2. client CPU per search against an in-process server answering canned
//     bytes, the pool against libldap, and the latency of both against a raw
//     loopback ping-pong of the same bytes (the floor).
//  3. credential checks per second: lpool_auth against ldap_sasl_bind_s on
//     one connection per thread, 1 and 2 threads;
//  4. asynchronous throughput with 64 searches in flight: the pool on 64
//     dispatchers of a 2-thread hostkit engine against libldap's
//     ldap_search_ext + ldap_result keeping 64 outstanding on one connection,
//     and on 4 connections (16 each, one thread per connection).
// Prints each ratio per round, then the median and the range.
#include <ldap.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../common/bench_report.h"
#include "fault_server.h"
#include "hostkit/hostkit.h"
#include "slapd_fixture.h"
#include "vexcore/ldapasn.h"
#include "vexcore/lpool.h"

namespace {

using vextest::SampleDirectory;
using steady = std::chrono::steady_clock;
namespace ldapmsg = vextest::ldap;

// The calling thread's CPU time: user and system.
struct Cpu {
    // Seconds of CPU spent in user space; `sys` holds the seconds spent in the kernel.
    double user = 0;
    double sys = 0;
};
// getrusage with RUSAGE_THREAD returns the calling thread's running totals, not a per-call amount,
// so callers sample before and after and take the difference. The microsecond fields are divided
// by 1e6 and added to the seconds, so 2 s and 250000 us give 2.25.
Cpu thread_cpu()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return {u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6, u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6};
}

// The figures of one timed run over all its threads; `ok` is the summed count of operations the
// body judged successful.
struct Run {
    double seconds = 0;  // wall
    double cpu = 0;      // client threads' CPU
    double user = 0;     // of which in user space
    long ok = 0;
};

// Runs body(thread index) on `threads` threads; returns wall and CPU time.
Run run_threads(int threads, const std::function<long(int)> &body)
{
    std::vector<std::thread> ts;
    std::atomic<long> ok{0};
    // One slot per thread, written only by that thread and read only after every join, so no lock
    // is needed.
    std::vector<Cpu> cpu(static_cast<size_t>(threads));
    // Wall time starts before the threads are spawned, so thread creation is part of `seconds`.
    auto t0 = steady::now();
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            // CPU has to be sampled inside the worker, because RUSAGE_THREAD reports only the
            // calling thread.
            Cpu c0 = thread_cpu();
            // Atomic because the threads add their counts at the same time.
            ok += body(t);
            Cpu c1 = thread_cpu();
            cpu[static_cast<size_t>(t)] = {c1.user - c0.user, c1.sys - c0.sys};
        });
    for (auto &t : ts)
        t.join();
    Run r;
    r.seconds = std::chrono::duration<double>(steady::now() - t0).count();
    // Per-thread CPU is summed, so two busy threads can show more CPU than wall time.
    for (const Cpu &c : cpu) {
        r.cpu += c.user + c.sys;
        r.user += c.user;
    }
    r.ok = ok;
    return r;
}

// Returns a handle bound with a simple bind, or nullptr; when the bind fails the handle is unbound
// here so the caller never holds a half-set-up one.
LDAP *libldap_bound(const std::string &url, const char *dn, const char *pw)
{
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS)
        return nullptr;
    // Set before the bind, so the bind and every later request use LDAPv3.
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // The credential length comes from strlen, so the terminator is not sent; berval's field is
    // non-const, hence the cast.
    berval cred{static_cast<ber_len_t>(std::strlen(pw)), const_cast<char *>(pw)};
    if (ldap_sasl_bind_s(ld, dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr) != LDAP_SUCCESS) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    return ld;
}

// Each search's latency in us goes to `latency` when given.
long libldap_searches(LDAP *ld, const char *base, int n, std::vector<double> *latency = nullptr)
{
    // Counts only searches that both return LDAP_SUCCESS and carry exactly one entry, so a base
    // search that finds nothing is not counted as a success.
    long ok = 0;
    char *attrs[] = {const_cast<char *>("cn"), const_cast<char *>("mail"), nullptr};
    for (int i = 0; i < n; ++i) {
        auto start = steady::now();
        LDAPMessage *res = nullptr;
        int rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_BASE, "(objectclass=*)", attrs, 0, nullptr, nullptr,
                                   nullptr, 0, &res);
        ok += rc == LDAP_SUCCESS && ldap_count_entries(ld, res) == 1;
        ldap_msgfree(res);
        // Each sample spans the request, the wait and freeing the result.
        if (latency)
            latency->push_back(std::chrono::duration<double, std::micro>(steady::now() - start).count());
    }
    return ok;
}

// The pool counterpart of libldap_searches, with the same attributes and the same rule for `ok`;
// the result is released after each search, before the next starts.
long pool_searches(lpool_ctx *pool, const char *base, int n, std::vector<double> *latency = nullptr)
{
    long ok = 0;
    const char *attrs[] = {"cn", "mail", nullptr};
    for (int i = 0; i < n; ++i) {
        auto start = steady::now();
        lpool_result *r = nullptr;
        lpool_search(pool, &r, nullptr, base, LPOOL_SCOPE_BASE, nullptr, attrs, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
        int count = 0;
        // A search counts only if lpool_result_info returns 0 and reports a count of exactly one.
        ok += lpool_result_info(r, nullptr, nullptr, &count, nullptr, nullptr) == 0 && count == 1;
        lpool_result_release(pool, r);
        if (latency)
            latency->push_back(std::chrono::duration<double, std::micro>(steady::now() - start).count());
    }
    return ok;
}

// A host that keeps warnings and errors only, as a production host would;
// without a log context every debug line would go to standard error.
void quiet_log(logcx *, int level, const char *format, va_list args)
{
    // Keeps levels numbered at or below LOGCX_WARNING and drops the rest.
    if (level <= LOGCX_WARNING)
        std::vfprintf(stderr, format, args);
}
// The one log context handed to every pool through make_pool.
logcx quiet{quiet_log};

// Builds a pool bound as the root DN over the given host list and returns nullptr if lpool_new
// fails. The config is read, changed and written back, so every setting but `maxconn` keeps the
// value the pool already had.
lpool_ctx *make_pool(const std::string &hosts, int maxconn)
{
    lpool_ctx *pool = nullptr;
    if (lpool_new(&pool, hosts.c_str(), SampleDirectory::root_dn, SampleDirectory::root_password, &quiet, nullptr))
        return nullptr;
    lpool_config c{};
    lpool_getconfig(pool, &c, LPOOL_CONFIG_VERSION);
    c.maxconn = maxconn;
    lpool_setconfig(pool, &c, LPOOL_CONFIG_VERSION);
    return pool;
}

// One measure's per-round ratios, with each side's figure where it has one.
struct Series {
    std::string name;
    const char *id = "";
    const char *unit = "";
    const char *ratio = "pool/libldap rate";
    std::vector<double> ours, peer, ratios;
    void add(double r) { ratios.push_back(r); }
    void add(double o, double p, double r)
    {
        ours.push_back(o);
        peer.push_back(p);
        ratios.push_back(r);
    }
    void print() const
    {
        if (ratios.empty())
            return;
        std::vector<double> s = ratios;
        std::sort(s.begin(), s.end());
        // The median is s[size / 2], the upper middle value on even counts: with 5 rounds it is
        // index 2, with 4 rounds index 2 as well.
        std::printf("%-52s median %.3f  range %.3f - %.3f  (%zu rounds)\n", name.c_str(), s[s.size() / 2], s.front(),
                    s.back(), s.size());
        bench::emit(id, name.c_str(), unit, ratio, ours, peer, ratios);
    }
};

// Latency percentiles of every sample, for the report's distribution plot.
void emit_latency(std::vector<double> pool, std::vector<double> ldap)
{
    // With either side empty there is nothing to pair, and size − 1 would wrap around.
    if (pool.empty() || ldap.empty())
        return;
    std::sort(pool.begin(), pool.end());
    std::sort(ldap.begin(), ldap.end());
    std::vector<double> at = {1, 5, 10, 25, 50, 75, 90, 95, 99, 99.9};
    std::vector<double> p, l;
    for (double q : at) {
        p.push_back(pool[static_cast<size_t>(q / 100 * static_cast<double>(pool.size() - 1))]);
        l.push_back(ldap[static_cast<size_t>(q / 100 * static_cast<double>(ldap.size() - 1))]);
    }
    bench::emit_series("lpool.latency", "percentile", "latency of one synchronous search, canned server (us)", at,
                       {{"pool", p}, {"libldap", l}});
}

// An in-process server answering every search with the same entry and a
// done, message id patched in; bind requests get a bind response.
class CannedServer {
public:
    // Binds the loopback address with port 0, so the kernel picks a free port, which getsockname
    // then reads back. The acceptor thread is started last, once the socket is listening.
    CannedServer()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(listener_, 16);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // Order matters: shutting the listener down wakes the blocked accept so accept_loop returns,
    // and the acceptor is joined before `fds_` and `workers_` are read, since only it writes them.
    // Shutting each connection down makes the workers' recv return, so they can be joined; the
    // descriptors are closed only after that, so no worker uses a number the kernel may hand out
    // again.
    ~CannedServer()
    {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (int fd : fds_)
            ::shutdown(fd, SHUT_RDWR);
        for (auto &t : workers_)
            t.join();
        for (int fd : fds_)
            ::close(fd);
    }
    int port() const { return port_; }
    // An entry and a search done, both carrying `id`, sent back to back as one answer.
    static std::string answer(int id)
    {
        return ldapmsg::message(id, ldapmsg::search_entry(SampleDirectory::user_dn,
                                                          {{"cn", {"Bob Example"}}, {"mail", {"bob@example.com"}}})) +
               ldapmsg::message(id, ldapmsg::search_done(0));
    }

private:
    // Each connection gets TCP_NODELAY so small answers leave at once instead of waiting to be
    // coalesced, and its own worker thread.
    void accept_loop()
    {
        while (!stopping_) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fds_.push_back(fd);
            workers_.emplace_back([fd] { serve(fd); });
        }
    }
    // Frames one BER message: its whole size, or 0 while incomplete.
    static size_t message_size(const std::string &in)
    {
        if (in.size() < 2)
            return 0;
        size_t lb = static_cast<unsigned char>(in[1]);
        size_t len = lb, hdr = 2;
        if (lb & 0x80) {
            size_t n = lb & 0x7F;
            // The length bytes themselves have not all arrived yet.
            if (in.size() < 2 + n)
                return 0;
            len = 0;
            for (size_t i = 0; i < n; ++i)
                len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
            hdr = 2 + n;
        }
        return in.size() >= hdr + len ? hdr + len : 0;
    }
    // Buffers the stream because one recv may hold part of a message or several. Each complete
    // message is cut off the front and answered in turn, and the loop ends when the peer closes or
    // a send fails.
    static void serve(int fd)
    {
        std::string in;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            in.append(buf, static_cast<size_t>(n));
            // The inner loop keeps answering while whole messages remain, so requests that arrived
            // together all get answers before the next recv.
            while (size_t len = message_size(in)) {
                std::string msg = in.substr(0, len);
                in.erase(0, len);
                ldapasn_ctx ctx;
                ldapasn_init(&ctx, msg.data(), static_cast<uint32_t>(msg.size()));
                int32_t id = 0;
                int tag = 0;
                ldapasn_TLV(&ctx, 0x30, nullptr, nullptr, nullptr, nullptr);
                // Reads the message ID, then peeks at the protocol operation's tag without
                // consuming it.
                ldapasn_int(&ctx, 2, &id, nullptr);
                ldapasn_TLpeek(&ctx, 0, &tag, nullptr, nullptr, nullptr);
                // 0x60 is LDAP's BindRequest tag, which gets a successful bind response; every
                // other request is answered as a search.
                std::string out = tag == 0x60 ? ldapmsg::message(id, ldapmsg::bind_response(0)) : answer(id);
                // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of
                // SIGPIPE.
                if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0)
                    return;
            }
        }
    }

    int listener_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it while the acceptor thread reads it.
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    // Written only by the acceptor thread until the destructor has joined it.
    std::vector<int> fds_;
    std::vector<std::thread> workers_;
};

// The floor: the same request and answer bytes, sent and read raw.
long raw_pingpong(int port, int n)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return 0;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    unsigned char req[512];
    size_t reqlen = 0;
    long ok = 0;
    // IDs 1 to 100 are all below 128 and so encode in one content byte, which gives every answer
    // the same size as the answer for ID 1.
    size_t want = CannedServer::answer(1).size();
    char buf[4096];
    for (int i = 1; i <= n; ++i) {
        int id = 1 + (i % 100);  // keeps the answer's size fixed
        // Rebuilt on every round because the message ID changes; 0x63 is the SearchRequest tag.
        ldapasn_format(req, sizeof req, &reqlen, "(d[seeddbfa])", id, 0x63, SampleDirectory::user_dn, 0, 0, 32767,
                       20, 0, "(objectclass=*)", "cn,mail");
        if (::send(fd, req, reqlen, MSG_NOSIGNAL) != static_cast<ssize_t>(reqlen))
            break;
        size_t got = 0;
        // A short or failed recv ends the wait, and that round is not counted.
        while (got < want) {
            ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        ok += got == want;
    }
    ::close(fd);
    return ok;
}

// libldap keeping `depth` searches outstanding on one connection.
long libldap_pipelined(LDAP *ld, const char *base, int n, int depth)
{
    char *attrs[] = {const_cast<char *>("cn"), const_cast<char *>("mail"), nullptr};
    int sent = 0, got = 0;
    long ok = 0;
    while (got < n) {
        while (sent < n && sent - got < depth) {
            int msgid = 0;
            if (ldap_search_ext(ld, base, LDAP_SCOPE_BASE, "(objectclass=*)", attrs, 0, nullptr, nullptr, nullptr, 0,
                                &msgid) != LDAP_SUCCESS)
                return ok;
            ++sent;
        }
        LDAPMessage *res = nullptr;
        timeval tv{30, 0};
        // LDAP_MSG_ALL gathers every response of one search, entries and done, into `res`; a
        // return of 0 is a timeout and -1 an error.
        if (ldap_result(ld, LDAP_RES_ANY, LDAP_MSG_ALL, &tv, &res) <= 0)
            return ok;
        ok += ldap_count_entries(ld, res) == 1;
        ldap_msgfree(res);
        ++got;
    }
    return ok;
}

// The pool with one search in flight on each of `lanes` dispatchers, each
// next search started from its dispatcher after the previous one's callback.
struct AsyncLane {
    lpool_ctx *pool;
    GDisp *disp;
    int left;
    std::atomic<long> *ok;
    std::atomic<int> *lanes_left;
    lpool_result *result = nullptr;
    // Passes the dispatcher, `done` and `this`, so completion comes back as a callback, with the
    // answer stored in `result`.
    void start()
    {
        static const char *attrs[] = {"cn", "mail", nullptr};
        lpool_search(pool, &result, nullptr, SampleDirectory::user_dn, LPOOL_SCOPE_BASE, nullptr, attrs, nullptr,
                     nullptr, disp, &AsyncLane::done, this);
    }
    // Counts the answer by the same rule as the synchronous path, releases it and clears the
    // pointer for the next search. The last search of a lane decrements `lanes_left`, which
    // pool_async polls; any other schedules `start` on the lane's dispatcher instead of calling it
    // in place.
    static void done(void *arg)
    {
        auto *l = static_cast<AsyncLane *>(arg);
        int count = 0;
        *l->ok += lpool_result_info(l->result, nullptr, nullptr, &count, nullptr, nullptr) == 0 && count == 1;
        lpool_result_release(l->pool, l->result);
        l->result = nullptr;
        if (--l->left == 0) {
            l->lanes_left->fetch_sub(1);
            return;
        }
        hostkit_glue()->schedule(l->disp, [](void *a) { static_cast<AsyncLane *>(a)->start(); }, l);
    }
};

Run pool_async(lpool_ctx *pool, async_engine *engine, int lanes, int n)
{
    std::vector<GDisp *> disps;
    for (int i = 0; i < lanes; ++i)
        disps.push_back(hostkit_dispatcher_new(engine));
    std::atomic<long> ok{0};
    std::atomic<int> lanes_left{lanes};
    // Filled completely before any lane starts, because every lane hands `this` to the pool; a
    // push_back after that could move the lanes.
    std::vector<AsyncLane> ls;
    for (int i = 0; i < lanes; ++i)
        ls.push_back(AsyncLane{pool, disps[static_cast<size_t>(i)], n / lanes, &ok, &lanes_left});
    auto t0 = steady::now();
    for (auto &l : ls)
        l.start();
    // Polled every 200 us, so the wall time can run over by up to one poll interval.
    while (lanes_left.load() > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    Run r;
    r.seconds = std::chrono::duration<double>(steady::now() - t0).count();
    r.ok = ok;
    // Dispatchers are waited on and released only after the clock has stopped.
    for (GDisp *d : disps) {
        hostkit_dispatcher_wait(d, 5000);
        hostkit_dispatcher_release(d);
    }
    return r;
}

// The canned-server rounds alone, with the CPU split into user and system
// time: quick to run, and enough to look for where the client CPU goes.
int canned_only(int rounds, int n)
{
    CannedServer canned;
    std::string hosts = "127.0.0.1:" + std::to_string(canned.port());
    Series cpu{"canned server, client CPU per search, pool / libldap"};
    Series user{"canned server, client user CPU per search, pool / libldap"};
    bool all_ok = true;
    for (int round = 0; round < rounds; ++round) {
        lpool_ctx *pool = make_pool(hosts, 1);
        LDAP *ld = libldap_bound("ldap://" + hosts, SampleDirectory::root_dn, SampleDirectory::root_password);
        pool_searches(pool, SampleDirectory::user_dn, 10);
        Run ours = run_threads(1, [&](int) { return pool_searches(pool, SampleDirectory::user_dn, n); });
        Run peer = run_threads(1, [&](int) { return libldap_searches(ld, SampleDirectory::user_dn, n); });
        // Each side has to return its entry on all n searches for the run to pass.
        all_ok = all_ok && ours.ok == n && peer.ok == n;
        cpu.add(ours.cpu / peer.cpu);
        user.add(ours.user / peer.user);
        std::printf("round %d: pool user %.2f us + system %.2f us, libldap user %.2f us + system %.2f us\n", round,
                    1e6 * ours.user / n, 1e6 * (ours.cpu - ours.user) / n, 1e6 * peer.user / n,
                    1e6 * (peer.cpu - peer.user) / n);
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        lpool_release(pool);
    }
    cpu.print();
    user.print();
    if (!all_ok)
        std::printf("FAILED: some searches did not return their entry\n");
    return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    // `--canned` works only as the first argument, and runs 9 rounds of 20000 searches.
    if (argc > 1 && std::strcmp(argv[1], "--canned") == 0)
        return canned_only(9, 20000);
    const bool quick = bench::quick(argc, argv);
    std::string why;
    auto dir = vextest::Slapd::start({}, &why);
    if (!dir) {
        std::fprintf(stderr, "bench_lpool: slapd: %s\n", why.c_str());
        return 1;
    }
    const int rounds = quick ? 3 : 5;
    const int n = quick ? 1000 : 3000;
    // The pool takes "host:port"; the libldap handles use dir->url().
    std::string hosts = dir->host() + ":" + std::to_string(dir->port());
    Series thr1{"slapd throughput, 1 thread, pool / libldap", "lpool.throughput_1", "searches/s"},
        thr2{"slapd throughput, 2 threads, pool / libldap", "lpool.throughput_2", "searches/s"};
    Series cpu{"canned server, client CPU per search, pool / libldap", "lpool.cpu", "us", "pool/libldap time"};
    Series user{"canned server, client user CPU per search, pool / libldap", "lpool.user_cpu", "us",
                "pool/libldap time"};
    Series sys{"canned server, client system CPU per search, pool / libldap", "lpool.system_cpu", "us",
               "pool/libldap time"};
    Series lat_pool{"canned server, latency, pool / raw ping-pong", "lpool.latency_vs_raw", "us", "pool/raw time"},
        lat_ldap{"canned server, latency, libldap / raw", "lpool.libldap_latency_vs_raw", "us", "libldap/raw time"};
    std::vector<double> latency_pool, latency_ldap;
    bool all_ok = true;
    CannedServer canned;
    std::string canned_hosts = "127.0.0.1:" + std::to_string(canned.port());
    std::string canned_url = "ldap://" + canned_hosts;
    for (int round = 0; round < rounds; ++round) {
        for (int threads : {1, 2}) {
            // maxconn equals the thread count, matching libldap's one bound handle per thread;
            // both are made fresh for each round and thread count.
            lpool_ctx *pool = make_pool(hosts, threads);
            std::vector<LDAP *> lds;
            for (int t = 0; t < threads; ++t)
                lds.push_back(libldap_bound(dir->url(), SampleDirectory::root_dn, SampleDirectory::root_password));
            // Warm both: connections open and bound before timing.
            pool_searches(pool, SampleDirectory::user_dn, 10 * threads);
            Run ours = run_threads(threads, [&](int) { return pool_searches(pool, SampleDirectory::user_dn, n); });
            Run peer = run_threads(threads, [&](int t) { return libldap_searches(lds[static_cast<size_t>(t)], SampleDirectory::user_dn, n); });
            all_ok = all_ok && ours.ok == static_cast<long>(threads) * n && peer.ok == static_cast<long>(threads) * n;
            // Above 1 means the pool completed more searches per second than libldap.
            double ratio = (ours.ok / ours.seconds) / (peer.ok / peer.seconds);
            (threads == 1 ? thr1 : thr2).add(ours.ok / ours.seconds, peer.ok / peer.seconds, ratio);
            std::printf("round %d, %d thread(s): pool %.0f/s, libldap %.0f/s, ratio %.3f\n", round, threads,
                        ours.ok / ours.seconds, peer.ok / peer.seconds, ratio);
            for (LDAP *ld : lds)
                ldap_unbind_ext_s(ld, nullptr, nullptr);
            lpool_release(pool);
        }
        // One pool connection and one libldap handle against the in-process server, isolating
        // client cost from a real directory.
        lpool_ctx *pool = make_pool(canned_hosts, 1);
        LDAP *ld = libldap_bound(canned_url, SampleDirectory::root_dn, SampleDirectory::root_password);
        pool_searches(pool, SampleDirectory::user_dn, 10);
        // More searches here: the kernel splits a thread's CPU into user and
        // system time by sampling at its tick, which needs many to settle.
        const int nc = quick ? 10000 : 20000;
        // The raw floor always runs first, each round, before the two clients.
        Run raw = run_threads(1, [&](int) { return raw_pingpong(canned.port(), nc); });
        // Alternating which goes first, like every other measure here.
        Run ours, peer;
        auto run_ours = [&] {
            ours = run_threads(1, [&](int) { return pool_searches(pool, SampleDirectory::user_dn, nc, &latency_pool); });
        };
        auto run_peer = [&] {
            peer = run_threads(1, [&](int) { return libldap_searches(ld, SampleDirectory::user_dn, nc, &latency_ldap); });
        };
        if (round % 2) {
            run_peer();
            run_ours();
        } else {
            run_ours();
            run_peer();
        }
        all_ok = all_ok && raw.ok == nc && ours.ok == nc && peer.ok == nc;
        // Per-search CPU in us: 0.4 s of CPU over 20000 searches gives 1e6 × 0.4 / 20000 = 20 us.
        cpu.add(1e6 * ours.cpu / nc, 1e6 * peer.cpu / nc, ours.cpu / peer.cpu);
        user.add(1e6 * ours.user / nc, 1e6 * peer.user / nc, ours.user / peer.user);
        // System time is whatever of `cpu` is not `user`.
        sys.add(1e6 * (ours.cpu - ours.user) / nc, 1e6 * (peer.cpu - peer.user) / nc,
                (ours.cpu - ours.user) / (peer.cpu - peer.user));
        // Latency is wall time per search: 0.6 s over 20000 gives 30 us, compared with the raw
        // round trip of the same round.
        lat_pool.add(1e6 * ours.seconds / nc, 1e6 * raw.seconds / nc, ours.seconds / raw.seconds);
        lat_ldap.add(1e6 * peer.seconds / nc, 1e6 * raw.seconds / nc, peer.seconds / raw.seconds);
        std::printf("round %d, canned: CPU/search pool %.1f us, libldap %.1f us; latency pool %.1f us, libldap %.1f us, "
                    "raw %.1f us\n",
                    round, 1e6 * ours.cpu / nc, 1e6 * peer.cpu / nc, 1e6 * ours.seconds / nc, 1e6 * peer.seconds / nc,
                    1e6 * raw.seconds / nc);
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        lpool_release(pool);
    }
    // Credential checks.
    Series auth1{"credential checks, 1 thread, pool / libldap", "lpool.auth_1", "checks/s"},
        auth2{"credential checks, 2 threads, pool / libldap", "lpool.auth_2", "checks/s"};
    for (int round = 0; round < rounds; ++round) {
        for (int threads : {1, 2}) {
            lpool_ctx *pool = make_pool(hosts, threads);
            std::vector<LDAP *> lds;
            for (int t = 0; t < threads; ++t)
                lds.push_back(libldap_bound(dir->url(), SampleDirectory::user_dn, SampleDirectory::user_password));
            // Every thread shares the one pool, sized to the thread count.
            Run ours = run_threads(threads, [&](int) {
                long ok = 0;
                for (int i = 0; i < n; ++i) {
                    int lderr = -1;
                    lpool_auth(pool, &lderr, nullptr, SampleDirectory::user_dn, SampleDirectory::user_password,
                               nullptr, nullptr, nullptr, nullptr);
                    ok += lderr == 0;
                }
                return ok;
            });
            Run peer = run_threads(threads, [&](int t) {
                long ok = 0;
                berval pw{static_cast<ber_len_t>(std::strlen(SampleDirectory::user_password)),
                          const_cast<char *>(SampleDirectory::user_password)};
                for (int i = 0; i < n; ++i)
                    ok += ldap_sasl_bind_s(lds[static_cast<size_t>(t)], SampleDirectory::user_dn, LDAP_SASL_SIMPLE,
                                           &pw, nullptr, nullptr, nullptr) == LDAP_SUCCESS;
                return ok;
            });
            all_ok = all_ok && ours.ok == static_cast<long>(threads) * n && peer.ok == static_cast<long>(threads) * n;
            double ratio = (ours.ok / ours.seconds) / (peer.ok / peer.seconds);
            (threads == 1 ? auth1 : auth2).add(ours.ok / ours.seconds, peer.ok / peer.seconds, ratio);
            std::printf("round %d, %d thread(s): checks pool %.0f/s, libldap %.0f/s, ratio %.3f\n", round, threads,
                        ours.ok / ours.seconds, peer.ok / peer.seconds, ratio);
            for (LDAP *ld : lds)
                ldap_unbind_ext_s(ld, nullptr, nullptr);
            lpool_release(pool);
        }
    }

    // Asynchronous: 64 in flight.
    Series async1{"async, 64 in flight, pool / libldap on 1 connection", "lpool.async_1", "searches/s"},
        async4{"async, 64 in flight, pool / libldap on 4 connections", "lpool.async_4", "searches/s"};
    hostkit_engine_config ecfg{};
    ecfg.threads = 2;
    // Two engine threads; if creation fails the async rounds are skipped and their series stay
    // empty, so print shows nothing for them.
    async_engine *engine = hostkit_engine_new(&ecfg);
    // 9600 searches, or 3200 with `--quick`; both divide evenly by 64 lanes and by 4 connections.
    const int async_n = 64 * (quick ? 50 : 150);
    for (int round = 0; round < rounds && engine; ++round) {
        // One connection per search in flight: a pool connection carries
        // one operation at a time, where libldap pipelines on one.
        lpool_ctx *pool = make_pool(hosts, 64);
        // Gives the pool the hostkit glue, the same glue AsyncLane uses to schedule its next
        // search; this must happen before pool_async.
        lpool_setsocket(pool, const_cast<async_glue *>(hostkit_glue()));
        // Untimed warm-up: 4 lanes of 10, 40 searches in all, which the check below expects.
        Run warm = pool_async(pool, engine, 4, 40);
        Run ours = pool_async(pool, engine, 64, async_n);
        LDAP *one = libldap_bound(dir->url(), SampleDirectory::root_dn, SampleDirectory::root_password);
        Run peer1 = run_threads(1, [&](int) { return libldap_pipelined(one, SampleDirectory::user_dn, async_n, 64); });
        ldap_unbind_ext_s(one, nullptr, nullptr);
        std::vector<LDAP *> four;
        for (int i = 0; i < 4; ++i)
            four.push_back(libldap_bound(dir->url(), SampleDirectory::root_dn, SampleDirectory::root_password));
        // Four connections each run 2400 searches with 16 outstanding, so 64 are in flight across
        // all of them.
        Run peer4 = run_threads(4, [&](int t) {
            return libldap_pipelined(four[static_cast<size_t>(t)], SampleDirectory::user_dn, async_n / 4, 16);
        });
        for (LDAP *ld : four)
            ldap_unbind_ext_s(ld, nullptr, nullptr);
        all_ok = all_ok && warm.ok == 40 && ours.ok == async_n && peer1.ok == async_n && peer4.ok == async_n;
        // The same pool rate is the numerator of both async series.
        double rate = ours.ok / ours.seconds;
        async1.add(rate, peer1.ok / peer1.seconds, rate / (peer1.ok / peer1.seconds));
        async4.add(rate, peer4.ok / peer4.seconds, rate / (peer4.ok / peer4.seconds));
        std::printf("round %d, async: pool %.0f/s, libldap 1 connection %.0f/s, 4 connections %.0f/s\n", round, rate,
                    peer1.ok / peer1.seconds, peer4.ok / peer4.seconds);
        lpool_release(pool);
    }
    if (engine)
        hostkit_engine_destroy(engine);
    std::printf("\n");
    // Prints and emits every series, in a fixed order, after all rounds are done.
    for (const Series *s : {&thr1, &thr2, &cpu, &user, &sys, &lat_pool, &lat_ldap, &auth1, &auth2, &async1, &async4})
        s->print();
    emit_latency(latency_pool, latency_ldap);
    // Any failed check in any measure makes the exit status 1, after everything has been printed.
    if (!all_ok) {
        std::printf("bench_lpool: some searches did not return their entry\n");
        return 1;
    }
    return 0;
}
