// A host LDAP client that records every search the map makes (base, scope,
// filter, attributes) and passes each call on to hostkit's libldap client.
// It can also make the next count of entries or the next searches fail, to
// reach those error paths.
// Calls are serialized, so one recording client may serve many threads.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "hostkit/hostkit.h"
#include "vexcore/ldap_client.h"

namespace dmaptest {

struct SearchRecord {
    std::string base;
    int scope;
    std::string filter;
    std::vector<std::string> attrs;  // empty: all attributes
    bool all_attrs;
};

class RecordingClient {
public:
    ldap_client head_;  // first: what the map holds, its first member the table

    explicit RecordingClient(ldap_client *target) : inner_(target)
    {
        // The searches reach the inner client with its own handle; the other
        // operations get no handle, so they go to hostkit's table, one call
        // at a time. Results are wrapped so that counting finds its client.
        ops_.search_st = search_st;
        ops_.count_entries = count_entries;
        ops_.first_entry = [](ldap_client_message *r, ldap_client_message **e) {
            Result *result = unwrap(r);
            Turn turn;
            return inner_ops()->first_entry(result ? result->inner : nullptr, e);
        };
        ops_.free_result = [](ldap_client_message *r) {
            Result *result = unwrap(r);
            int code = 0;
            if (result) {
                Turn turn;
                code = inner_ops()->free_result(result->inner);
            }
            delete result;
            return code;
        };
        ops_.get_dn = [](ldap_client_message *e, char **dn) {
            Turn turn;
            return inner_ops()->get_dn(e, dn);
        };
        ops_.next_entry = [](ldap_client_message *from, ldap_client_message **e) {
            Turn turn;
            return inner_ops()->next_entry(from, e);
        };
        ops_.get_values = [](ldap_client_message *e, const char *a, char ***v) {
            Turn turn;
            return inner_ops()->get_values(e, a, v);
        };
        ops_.get_values_len = [](ldap_client_message *e, const char *a, ldap_client_value ***v) {
            Turn turn;
            return inner_ops()->get_values_len(e, a, v);
        };
        ops_.free_values_len = [](ldap_client_value **v) {
            Turn turn;
            return inner_ops()->free_values_len(v);
        };
        ops_.free_values = [](char **v) {
            Turn turn;
            return inner_ops()->free_values(v);
        };
        ops_.free_text = [](char *t) {
            Turn turn;
            return inner_ops()->free_text(t);
        };
        ops_.err2string = [](int code) { return inner_ops()->err2string(code); };
        head_.ops = &ops_;
    }

    ldap_client *client() { return &head_; }

    std::vector<SearchRecord> searches()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return log_;
    }
    size_t search_count()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return log_.size();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mu_);
        log_.clear();
    }
    // The next `n` counts of entries fail.
    void fail_counts(int n) { failing_counts_ = n; }
    // The next `n` searches after the next `skip` answer 51 (busy) without
    // asking the server.
    void fail_searches(int n, int skip = 0)
    {
        passing_searches_ = skip;
        failing_searches_ = n;
    }
    // Stop recording (for bulk runs).
    void record(bool on) { recording_ = on; }

private:
    // A search result as this client hands it out: the inner client's, with
    // the recorder whose counts may be made to fail.
    struct Result {
        RecordingClient *me;
        ldap_client_message *inner;
    };

    static RecordingClient *self(ldap_client *ld)
    {
        // head_ is the first member: the handle is the object.
        return reinterpret_cast<RecordingClient *>(ld);
    }

    static Result *unwrap(ldap_client_message *m) { return reinterpret_cast<Result *>(m); }

    static const ldap_client_ops *inner_ops() { return hostkit_ldap_ops(); }

    // libldap answers calls made at once on one handle with decoding errors
    // (-4) now and then, under ThreadSanitizer's timing most: calls take
    // turns, as a host sharing one client between threads must arrange. One
    // turn for every recorder, as several may wrap the same client.
    struct Turn {
        static std::mutex &turns()
        {
            static std::mutex m;
            return m;
        }
        std::lock_guard<std::mutex> lock{turns()};
    };

    static int search_st(ldap_client *ld, const char *base, int scope, const char *filter, char **attrs,
                         int attrsonly, const ldap_client_timeout *limit, ldap_client_message **result)
    {
        RecordingClient *me = self(ld);
        if (me->recording_) {
            SearchRecord r{base, scope, filter, {}, attrs == nullptr};
            for (char **a = attrs; a && *a; ++a)
                r.attrs.emplace_back(*a);
            std::lock_guard<std::mutex> lock(me->mu_);
            me->log_.push_back(std::move(r));
        }
        int pass = me->passing_searches_.load();
        while (pass > 0 && !me->passing_searches_.compare_exchange_weak(pass, pass - 1)) {
        }
        for (int n = pass > 0 ? 0 : me->failing_searches_.load(); n > 0;) {
            if (me->failing_searches_.compare_exchange_weak(n, n - 1)) {
                *result = nullptr;
                return 51;
            }
        }
        ldap_client_message *inner = nullptr;
        int code;
        {
            Turn turn;
            code = me->inner_->ops->search_st(me->inner_, base, scope, filter, attrs, attrsonly, limit, &inner);
        }
        *result = inner ? reinterpret_cast<ldap_client_message *>(new Result{me, inner}) : nullptr;
        return code;
    }

    static int count_entries(ldap_client_message *r, int *count)
    {
        Result *result = unwrap(r);
        if (result && result->me->failing_counts_ > 0) {
            --result->me->failing_counts_;
            *count = 0;
            return 1;
        }
        Turn turn;
        return inner_ops()->count_entries(result ? result->inner : nullptr, count);
    }

    ldap_client_ops ops_{};
    ldap_client *inner_;
    std::mutex mu_;
    std::vector<SearchRecord> log_;
    std::atomic<int> failing_counts_{0};
    std::atomic<int> failing_searches_{0};
    std::atomic<int> passing_searches_{0};
    std::atomic<bool> recording_{true};
};

}  // namespace dmaptest
