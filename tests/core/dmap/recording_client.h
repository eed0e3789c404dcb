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
        // Every call reaches the inner client with its own handle.
        ops_.search_st = search_st;
        ops_.count_entries = count_entries;
        ops_.get_dn = [](ldap_client *ld, ldap_client_message *e, char **dn) {
            Turn turn(ld);
            return inner(ld)->ops->get_dn(inner(ld), e, dn);
        };
        ops_.first_entry = [](ldap_client *ld, ldap_client_message *r, ldap_client_message **e) {
            Turn turn(ld);
            return inner(ld)->ops->first_entry(inner(ld), r, e);
        };
        ops_.next_entry = [](ldap_client *ld, ldap_client_message *r, ldap_client_message **e) {
            Turn turn(ld);
            return inner(ld)->ops->next_entry(inner(ld), r, e);
        };
        ops_.get_values = [](ldap_client *ld, ldap_client_message *e, const char *a, char ***v) {
            Turn turn(ld);
            return inner(ld)->ops->get_values(inner(ld), e, a, v);
        };
        ops_.get_values_len = [](ldap_client *ld, ldap_client_message *e, const char *a, ldap_client_value ***v) {
            Turn turn(ld);
            return inner(ld)->ops->get_values_len(inner(ld), e, a, v);
        };
        ops_.free_values_len = [](ldap_client *ld, ldap_client_value **v) {
            Turn turn(ld);
            return inner(ld)->ops->free_values_len(inner(ld), v);
        };
        ops_.free_values = [](ldap_client *ld, char **v) { Turn turn(ld);
            return inner(ld)->ops->free_values(inner(ld), v); };
        ops_.free_result = [](ldap_client *ld, ldap_client_message *r) {
            Turn turn(ld);
            return inner(ld)->ops->free_result(inner(ld), r);
        };
        ops_.free_text = [](ldap_client *ld, char *t) { Turn turn(ld);
            return inner(ld)->ops->free_text(inner(ld), t); };
        ops_.err2string = [](ldap_client *ld, int code) { Turn turn(ld);
            return inner(ld)->ops->err2string(inner(ld), code); };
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
    static RecordingClient *self(ldap_client *ld)
    {
        // head_ is the first member: the handle is the object.
        return reinterpret_cast<RecordingClient *>(ld);
    }

    static ldap_client *inner(ldap_client *ld) { return self(ld)->inner_; }

    // libldap answers calls made at once on one handle with decoding errors
    // (-4) now and then, under ThreadSanitizer's timing most: calls take
    // turns, as a host sharing one client between threads must arrange.
    struct Turn {
        explicit Turn(ldap_client *ld) : lock(self(ld)->turn_) {}
        std::lock_guard<std::mutex> lock;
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
        Turn turn(ld);
        return me->inner_->ops->search_st(me->inner_, base, scope, filter, attrs, attrsonly, limit, result);
    }

    static int count_entries(ldap_client *ld, ldap_client_message *result, int *count)
    {
        RecordingClient *me = self(ld);
        if (me->failing_counts_ > 0) {
            --me->failing_counts_;
            *count = 0;
            return 1;
        }
        Turn turn(ld);
        return me->inner_->ops->count_entries(me->inner_, result, count);
    }

    ldap_client_ops ops_{};
    ldap_client *inner_;
    std::mutex mu_;
    std::mutex turn_;
    std::vector<SearchRecord> log_;
    std::atomic<int> failing_counts_{0};
    std::atomic<int> failing_searches_{0};
    std::atomic<int> passing_searches_{0};
    std::atomic<bool> recording_{true};
};

}  // namespace dmaptest
