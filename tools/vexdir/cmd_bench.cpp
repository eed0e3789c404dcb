// vexdir bench: the same search many times through the pool, synchronously
// on T threads or asynchronously with A in flight, and with --compare the
// same searches through libldap in the same run, the two interleaved round
// by round so that both see the same machine and server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_peer.h"
#include "commands.h"
#include "platform.h"
#include "session.h"

namespace vexdir {

namespace {

using steady = std::chrono::steady_clock;

// Elapsed steady-clock time since t0, in seconds as a double; latencies are this times 1e6.
double seconds_since(steady::time_point t0)
{
    return std::chrono::duration<double>(steady::now() - t0).count();
}

// How much one side runs in one round: a count, or until a deadline.
struct Budget {
    // A count above zero takes precedence in Tally::take; with a count of zero, the side runs
    // until seconds have passed.
    long count = 0;
    double seconds = 0;
};

// What one side did in one round.
struct Round {
    long done = 0;
    long failed = 0;
    int first_failure = 0;
    double first_failure_at = 0;  // seconds into the round
    double seconds = 0;
    std::vector<double> latencies;  // microseconds
};

// Shared by the workers of one round.
class Tally {
public:
    // The round's clock starts when the Tally is built, so thread start-up counts toward the
    // round's time.
    explicit Tally(const Budget &b) : budget_(b), start_(steady::now()) {}
    // Whether another search may start.
    bool take()
    {
        // A server that went away fails every later search at once: the
        // run stops rather than time failures.
        if (stopped_.load())
            return false;
        // fetch_add hands each caller a distinct ticket, so with a count of 200 exactly 200 calls
        // across all workers return true.
        if (budget_.count > 0)
            return started_.fetch_add(1) < budget_.count;
        return seconds_since(start_) < budget_.seconds;
    }
    // A failed search counts apart: never in the rate or the latencies.
    void record(double micros, int code, std::vector<double> &mine)
    {
        // Each worker pushes only into its own vector, so a success takes no lock.
        if (code == 0) {
            mine.push_back(micros);
            done_.fetch_add(1);
            return;
        }
        std::lock_guard<std::mutex> g(mu_);
        if (failed_++ == 0) {
            first_failure_ = code;
            // Only the first failure's code and time are kept; later ones only add to the count.
            first_failure_at_ = seconds_since(start_);
        }
        stopped_.store(true);
    }
    long done() const { return done_.load(); }
    // per_worker must no longer be written when this is called. The workers have been joined, or
    // every asynchronous slot has gone idle.
    Round finish(std::vector<std::vector<double>> &per_worker)
    {
        Round r;
        r.seconds = seconds_since(start_);
        r.done = done_.load();
        std::lock_guard<std::mutex> g(mu_);
        r.failed = failed_;
        r.first_failure = first_failure_;
        r.first_failure_at = first_failure_at_;
        for (auto &v : per_worker)
            r.latencies.insert(r.latencies.end(), v.begin(), v.end());
        return r;
    }

private:
    Budget budget_;
    steady::time_point start_;
    std::atomic<long> started_{0};
    std::atomic<long> done_{0};
    std::mutex mu_;
    long failed_ = 0;
    int first_failure_ = 0;
    double first_failure_at_ = 0;
    std::atomic<bool> stopped_{false};
};

// A line rewritten in place while a side runs, only on a terminal (and
// not for a run without a name: the warm-up).
class Progress {
public:
    Progress(const char *name, const Tally &tally) : name_(name), tally_(tally)
    {
        // A null name is the warm-up. Piped output gets no thread, so only the final totals
        // appear.
        if (name && stdout_is_terminal())
            thread_ = std::thread([this] { run(); });
    }
    ~Progress()
    {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
        // Erases the progress line so that the totals printed next start on a clean line.
        std::printf("\r\033[K");
        std::fflush(stdout);
    }

private:
    void run()
    {
        auto t0 = steady::now();
        std::unique_lock<std::mutex> lock(mu_);
        // Redraws every 250 ms until the destructor sets stop_. The predicate also guards against
        // spurious wakeups.
        while (!cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; })) {
            double s = seconds_since(t0);
            // The rate is searches done divided by the seconds since this thread began, not since
            // the round began.
            std::printf("\r\033[K  %-8s %ld searches, %.0f/s", name_, tally_.done(), tally_.done() / s);
            std::fflush(stdout);
        }
    }

    const char *name_;
    const Tally &tally_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

// Runs `search(worker)` (0 or a failure code) on `threads` threads.
Round run_threads(const char *name, const Budget &budget, int threads, const std::function<int(int)> &search)
{
    Tally tally(budget);
    // One latency vector per worker, merged in finish, so workers never share a vector.
    std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
    {
        // Progress lives only inside this block. Its line is erased before finish and the later
        // printing.
        Progress progress(name, tally);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                auto &mine = lat[static_cast<size_t>(t)];
                while (tally.take()) {
                    auto t0 = steady::now();
                    int code = search(t);
                    // The time includes only search(t). A failure (non-zero code) stops the Tally,
                    // so every worker leaves its loop after its current search.
                    tally.record(seconds_since(t0) * 1e6, code, mine);
                }
            });
        for (auto &w : workers)
            w.join();
    }
    return tally.finish(lat);
}

// The search as bench runs it.
struct SearchSpec {
    std::string base, filter;
    int32_t scope = 2;
    // When not empty, this holds pointers into the Settings' strings plus a null at the end. Empty
    // is passed as null.
    std::vector<const char *> attrs;  // null-terminated, or empty: all
};

int pool_search_sync(Session &session, const SearchSpec &spec, const lpool_actconf &conf)
{
    lpool_result *r = nullptr;
    lpool_search(session.pool(), &r, nullptr, spec.base.c_str(), spec.scope,
                 spec.filter.empty() ? nullptr : spec.filter.c_str(), spec.attrs.empty() ? nullptr : spec.attrs.data(),
                 &conf, nullptr, nullptr, nullptr, nullptr);
    // The result's code is the search's status (0 on success). The result is released before
    // returning so that none accumulate over a run.
    int code = lpool_result_info(r, nullptr, nullptr, nullptr, nullptr, nullptr);
    lpool_result_release(session.pool(), r);
    return code;
}

// Asynchronous searches: one dispatcher per search in flight, since a
// dispatcher carries one outstanding operation of the library at a time.
class AsyncRunner {
public:
    AsyncRunner(Session &session, const SearchSpec &spec, const lpool_actconf &conf, int in_flight)
        : session_(session), spec_(spec), conf_(conf)
    {
        // It stops at the first dispatcher the socket context does not give. ready then reports
        // fewer slots than asked, and run_bench reports it.
        for (int i = 0; i < in_flight; ++i) {
            auto slot = std::make_unique<Slot>();
            slot->owner = this;
            slot->disp = session.socket()->dispatcher();
            if (!slot->disp)
                break;
            slots_.push_back(std::move(slot));
        }
    }
    ~AsyncRunner()
    {
        for (auto &s : slots_) {
            // Each slot is let finish before its dispatcher is released.
            session_.socket()->wait_idle(s->disp, 5000);
            session_.socket()->release(s->disp);
        }
    }
    bool ready(int in_flight) const { return static_cast<int>(slots_.size()) == in_flight; }

    Round run(const char *name, const Budget &budget)
    {
        Tally tally(budget);
        tally_ = &tally;
        std::vector<std::vector<double>> lat(slots_.size());
        {
            Progress progress(name, tally);
            // mu_ is held while the first searches are scheduled. A slot that completes and
            // retires early must wait for this lock in done, so active_ cannot reach zero before
            // every slot is counted.
            std::unique_lock<std::mutex> lock(mu_);
            active_ = 0;
            for (size_t i = 0; i < slots_.size(); ++i) {
                slots_[i]->latencies = &lat[i];
                // With a budget smaller than the slot count, some slots never start. For example,
                // a count of 2 with 4 slots starts only two.
                if (tally.take()) {
                    ++active_;
                    session_.socket()->glue()->schedule(slots_[i]->disp, &AsyncRunner::start, slots_[i].get());
                }
            }
            // Returns only when every slot has retired. After that, no callback touches tally or
            // lat, so both can be read and tally_ cleared.
            idle_.wait(lock, [this] { return active_ == 0; });
        }
        tally_ = nullptr;
        return tally.finish(lat);
    }

private:
    struct Slot {
        AsyncRunner *owner = nullptr;
        GDisp *disp = nullptr;
        lpool_result *result = nullptr;
        steady::time_point t0;
        std::vector<double> *latencies = nullptr;
    };

    static void start(void *arg)
    {
        auto *slot = static_cast<Slot *>(arg);
        AsyncRunner *self = slot->owner;
        slot->t0 = steady::now();
        const SearchSpec &s = self->spec_;
        // The callback form: done runs on the slot's dispatcher when the search ends, with the
        // slot as its argument.
        lpool_search(self->session_.pool(), &slot->result, nullptr, s.base.c_str(), s.scope,
                     s.filter.empty() ? nullptr : s.filter.c_str(), s.attrs.empty() ? nullptr : s.attrs.data(),
                     &self->conf_, nullptr, slot->disp, &AsyncRunner::done, slot);
    }

    static void done(void *arg)
    {
        auto *slot = static_cast<Slot *>(arg);
        AsyncRunner *self = slot->owner;
        int code = lpool_result_info(slot->result, nullptr, nullptr, nullptr, nullptr, nullptr);
        lpool_result_release(self->session_.pool(), slot->result);
        slot->result = nullptr;
        // The latency runs from start to completion, so it includes any time the search waited to
        // be scheduled.
        self->tally_->record(seconds_since(slot->t0) * 1e6, code, *slot->latencies);
        // The next search is scheduled, not started inside this completion.
        if (self->tally_->take() &&
            self->session_.socket()->glue()->schedule(slot->disp, &AsyncRunner::start, slot) == 0)
            return;
        // The slot retires when the budget is spent, the Tally has stopped after a failure, or
        // scheduling failed. The last slot to retire wakes run.
        std::lock_guard<std::mutex> g(self->mu_);
        if (--self->active_ == 0)
            self->idle_.notify_one();
    }

    Session &session_;
    // A reference: the SearchSpec in run_bench must outlive the runner.
    const SearchSpec &spec_;
    lpool_actconf conf_;
    std::vector<std::unique_ptr<Slot>> slots_;
    Tally *tally_ = nullptr;
    std::mutex mu_;
    std::condition_variable idle_;
    int active_ = 0;
};

// libldap with `in_flight` searches outstanding on one connection.
Round peer_in_flight(const char *name, const Budget &budget, PeerConnection &peer, int in_flight)
{
    Tally tally(budget);
    std::vector<std::vector<double>> lat(1);
    {
        Progress progress(name, tally);
        // Maps each message id to its send time. finish may return ids in any order, so latency is
        // looked up by id.
        std::map<int, steady::time_point> started;
        auto launch = [&] {
            auto t0 = steady::now();
            int id = peer.start();
            if (id < 0) {
                // A search that could not be sent counts as a failure with zero latency, which
                // stops the Tally.
                tally.record(0, 1, lat[0]);
                return;
            }
            started[id] = t0;
        };
        // Fills the connection up to in_flight outstanding searches, or fewer if the budget is
        // smaller.
        for (int i = 0; i < in_flight && tally.take(); ++i)
            launch();
        while (!started.empty()) {
            int id = 0;
            int ok = peer.finish(&id);
            // A broken connection or nothing outstanding ends the round. Searches still in the map
            // are then counted neither as done nor as failed.
            if (ok < 0)
                break;
            auto it = started.find(id);
            // An id not in the map gets latency 0 and is still counted by its outcome.
            double micros = it == started.end() ? 0 : seconds_since(it->second) * 1e6;
            if (it != started.end())
                started.erase(it);
            tally.record(micros, ok ? 0 : 1, lat[0]);
            // Each finished search is replaced by a new one, keeping in_flight outstanding until
            // take refuses.
            if (tally.take())
                launch();
        }
    }
    return tally.finish(lat);
}

struct Totals {
    long done = 0, failed = 0;
    int first_failure = 0;
    double first_failure_at = 0;  // seconds into the run
    double seconds = 0;
    std::vector<double> latencies;
    void add(Round &r)
    {
        done += r.done;
        // The offset uses seconds before this round is added. For example, rounds of 1.2 s and a
        // failure 0.3 s into the second give 1.5 s into the run.
        if (failed == 0 && r.failed) {
            first_failure = r.first_failure;
            first_failure_at = seconds + r.first_failure_at;
        }
        failed += r.failed;
        seconds += r.seconds;
        latencies.insert(latencies.end(), r.latencies.begin(), r.latencies.end());
    }
    // A rate over the summed round times only; the time between rounds and the other side's rounds
    // is not counted.
    double rate() const { return seconds > 0 ? done / seconds : 0; }
};

double percentile(const std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    // The rank is truncated and then clamped to the last element. With 200 latencies, p50 is index
    // 100 and p99 is index 198; with 1 latency, every p is index 0.
    size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size()));
    return sorted[std::min(rank, sorted.size() - 1)];
}

void print_totals(const char *name, Totals &t, const std::string &how)
{
    // Sorts the latencies in place, as percentile requires.
    std::sort(t.latencies.begin(), t.latencies.end());
    std::printf("%-8s %ld searches in %.2f s %s: %.0f/s; latency p50 %.0f us, p90 %.0f us, p99 %.0f us\n", name, t.done,
                t.seconds, how.c_str(), t.rate(), percentile(t.latencies, 50), percentile(t.latencies, 90),
                percentile(t.latencies, 99));
}

}  // namespace

int run_bench(const Settings &s)
{
    // A bad filter is a usage error, found before any connection.
    std::string why = check_filter(s.filter);
    if (!why.empty())
        return report(EXIT_USAGE, why);
    int status = 0;
    // A thread count is passed only for an asynchronous run; the synchronous path passes 0.
    auto session = Session::open(s, s.hosts, s.async ? s.threads : 0, &why, &status);
    if (!session)
        return report(status, why);
    lpool_config c{};
    lpool_getconfig(session->pool(), &c, LPOOL_CONFIG_VERSION);
    // One pool connection per concurrent search: in_flight when asynchronous, threads otherwise.
    c.maxconn = s.async ? s.in_flight : s.threads;
    lpool_setconfig(session->pool(), &c, LPOOL_CONFIG_VERSION);
    lpool_actconf conf = session->actconf();

    SearchSpec spec{s.base, s.filter, s.scope, {}};
    for (const auto &a : s.attrs)
        spec.attrs.push_back(a.c_str());
    // The null end is added only when attributes were given, so an empty list still means all
    // attributes.
    if (!spec.attrs.empty())
        spec.attrs.push_back(nullptr);

    // One search first: a bench of a search that fails measures nothing.
    int code = pool_search_sync(*session, spec, conf);
    // A failing check search ends the run with its description, before the runner, the peers or
    // the warm-up are set up.
    if (code != 0)
        return report(EXIT_DIRECTORY, "search failed: " + session->describe(code));

    std::unique_ptr<AsyncRunner> async;
    if (s.async) {
        async = std::make_unique<AsyncRunner>(*session, spec, conf, s.in_flight);
        if (!async->ready(s.in_flight))
            return report(EXIT_DIRECTORY, "the socket context gave no dispatcher");
    }

    std::vector<std::unique_ptr<PeerConnection>> peers;
    if (s.compare) {
        PeerSearch ps;
        // Only the first space-separated host is used. It keeps a port it already has, or gets the
        // secure or plain port from the settings.
        std::string first_host = s.hosts.substr(0, s.hosts.find(' '));
        bool has_port = first_host.find(':') != std::string::npos;
        ps.url = std::string(s.tls ? "ldaps://" : "ldap://") + first_host +
                 (has_port ? "" : ":" + std::to_string(s.tls ? s.secure_port : s.port));
        ps.bind_dn = s.bind_dn;
        // The password the session used, so libldap binds with the same credentials.
        ps.password = session->password();
        ps.ca_file = s.ca_file;
        ps.base = s.base;
        ps.filter = s.filter;
        ps.scope = s.scope;
        ps.sizelimit = s.sizelimit;
        ps.attrs = s.attrs;
        // One libldap connection per thread, since each synchronous worker t uses peers[t]. The
        // asynchronous path uses a single connection with several searches outstanding.
        for (int i = 0; i < (s.async ? 1 : s.threads); ++i) {
            PeerConnection *p = PeerConnection::open(ps, &why);
            if (!p)
                return report(EXIT_DIRECTORY, why);
            peers.emplace_back(p);
        }
        // A single check search through libldap, so the comparison does not time failures.
        if (!peers[0]->search())
            return report(EXIT_DIRECTORY, "the same search fails through libldap");
    }

    // Connections open and bound before anything is timed.
    Budget warm{s.async ? s.in_flight * 2L : s.threads * 2L, 0};
    if (async)
        async->run(nullptr, warm);
    else
        run_threads(nullptr, warm, s.threads, [&](int) { return pool_search_sync(*session, spec, conf); });

    // An explicit count wins. Otherwise a time budget gives 0 (timed rounds), and with neither the
    // count is 1000.
    long count = s.count > 0 ? s.count : s.seconds > 0 ? 0 : 1000;
    int rounds = s.compare ? 5 : 1;
    // Fewer than 10 searches per round are too few to split: with --compare, a count below 50 runs
    // as one round.
    if (count > 0 && count < rounds * 10)
        rounds = 1;
    std::string how = s.async ? "with " + std::to_string(s.in_flight) + " in flight"
                              : "on " + std::to_string(s.threads) + (s.threads == 1 ? " thread" : " threads");
    std::printf("bench: %s search of '%s' %s%s, %s%s\n", s.scope == 0 ? "base" : s.scope == 1 ? "one-level" : "subtree",
                s.base.c_str(), s.filter.empty() ? "(objectclass=*)" : s.filter.c_str(),
                s.async ? " (asynchronous)" : "", how.c_str(),
                s.compare ? (", against libldap in " + std::to_string(rounds) + " interleaved rounds").c_str() : "");
    std::fflush(stdout);

    Totals ours, theirs;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        Budget b;
        if (count > 0)
            b.count = count / rounds + (round == rounds - 1 ? count % rounds : 0);
        else
            b.seconds = s.seconds / (rounds * (s.compare ? 2 : 1));
        Round mine = async ? async->run("pool", b) : run_threads("pool", b, s.threads, [&](int) {
            return pool_search_sync(*session, spec, conf);
        });
        ours.add(mine);
        // Failures stop the Tally. The remaining rounds are skipped and the failure is reported
        // after the totals.
        if (ours.failed)
            break;
        if (!s.compare)
            continue;
        // Pool and libldap alternate round by round with the same budget, so both sides see the
        // same conditions.
        Round peer = async ? peer_in_flight("libldap", b, *peers[0], s.in_flight)
                           : run_threads("libldap", b, s.threads, [&](int t) {
                                 return peers[static_cast<size_t>(t)]->search() ? 0 : 1;
                             });
        if (mine.seconds > 0 && peer.seconds > 0 && peer.done > 0)
            ratios.push_back((mine.done / mine.seconds) / (peer.done / peer.seconds));
        theirs.add(peer);
        if (theirs.failed)
            break;
    }
    print_totals("pool", ours, how);
    if (s.compare) {
        print_totals("libldap", theirs, s.async ? "with " + std::to_string(s.in_flight) + " in flight on one connection"
                                                : how);
        std::sort(ratios.begin(), ratios.end());
        if (!ratios.empty())
            std::printf("pool / libldap searches per second: %.2f (%zu rounds, %.2f - %.2f)\n",
                        ratios[ratios.size() / 2], ratios.size(), ratios.front(), ratios.back());
        if (!ratios.empty() && theirs.rate() > 0 && !theirs.latencies.empty())
            std::printf("pool / libldap, median of the round ratios %.2f; ratio of the totals' rates %.2f; "
                        "ratio of the median latencies %.2f\n",
                        ratios[ratios.size() / 2], ours.rate() / theirs.rate(),
                        percentile(ours.latencies, 50) / std::max(percentile(theirs.latencies, 50), 1e-9));
    }
    std::fflush(stdout);
    auto when = [](double seconds) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f s", seconds);
        return std::string(text);
    };
    // Failures are reported only after the totals, so the successful searches are still shown. The
    // exit status is 1 (directory error) with the first failure's time and code.
    if (ours.failed)
        return report(EXIT_DIRECTORY, "pool: " + std::to_string(ours.failed) + " searches failed (not counted above, " +
                                          std::to_string(ours.done) + " succeeded); the first " +
                                          when(ours.first_failure_at) + " into the run, with " +
                                          session->describe(ours.first_failure));
    if (theirs.failed)
        return report(EXIT_DIRECTORY, "libldap: " + std::to_string(theirs.failed) +
                                          " searches failed (not counted above, " + std::to_string(theirs.done) +
                                          " succeeded); the first " + when(theirs.first_failure_at) +
                                          " into the run");
    return EXIT_OK;
}

}  // namespace vexdir
