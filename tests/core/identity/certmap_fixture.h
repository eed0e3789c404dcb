// Certificates made with OpenSSL from a table, the private slapd holding the
// domain-map directory plus the users of certmap.ldif (with those
// certificates' DER), and a host client that records every search.
#pragma once


#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "map_fixture.h"
#include "hostkit/hostkit.h"
#include "hostkit/hostkit_cert.h"
#include "slapd_fixture.h"
#include "vexcore/certmap.h"
#include "vexcore/ldap_client.h"

namespace certmaptest {

// The issuers' texts as hostkit writes them.
constexpr const char *kIssuerOne = "CN=Test CA One, O=Example";
constexpr const char *kIssuerTwo = "CN=Test CA Two, O=Other";

// Every certificate of the table, by name, each with its record for the
// mapping (see certmap_fixture.cpp for the names and subjects).
class Certificates {
public:
    static Certificates &get();  // made once per process
    certmap_cert *operator[](const std::string &name) const;
    std::string der_base64(const std::string &name) const;
    bool ok() const { return !certs_.empty(); }

private:
    Certificates();
    ~Certificates();
    std::map<std::string, hostkit_cert *> certs_;
};

// The directory of one test program: the domain map's schema-1 directory
// with certmap.ldif, its certificates filled in.
struct Directory : dmaptest::Directory {
    Directory();
    std::string hosts() const;  // "127.0.0.1:port", as the pool takes it
};

// The directory of this test program: started at first use, stopped (by its
// process id) when the program exits.
Directory &directory();

struct SearchRecord {
    std::string base;
    int scope;
    std::string filter;
    std::vector<std::string> attrs;
    bool operator==(const SearchRecord &o) const
    {
        return base == o.base && scope == o.scope && filter == o.filter && attrs == o.attrs;
    }
};
std::ostream &operator<<(std::ostream &out, const SearchRecord &r);

// Passes every call on to hostkit's client; records the searches and can
// answer the next ones with a code of its own instead.
class RecordingClient {
public:
    ldap_client head_;  // first: the handle is the object

    explicit RecordingClient(ldap_client *inner);
    ldap_client *client() { return &head_; }
    std::vector<SearchRecord> searches();
    void clear();
    // The next `n` searches answer `code` without a result.
    void fail_searches(int n, int code)
    {
        fail_code_ = code;
        failing_ = n;
    }
    // Leaves positions 27 and 35 empty, as a client that gives values only
    // as texts does.
    void drop_value_lengths()
    {
        ops_.get_values_len = nullptr;
        ops_.free_values_len = nullptr;
    }
    // The next `n` searches of the domain map answer `code`.
    void fail_lookups(int n, int code)
    {
        fail_code_ = code;
        failing_lookups_ = n;
    }

private:
    static RecordingClient *self(ldap_client *ld) { return reinterpret_cast<RecordingClient *>(ld); }
    static int search_s(ldap_client *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                        ldap_client_message **result);
    static int search_st(ldap_client *ld, const char *base, int scope, const char *filter, char **attrs,
                         int attrsonly, const ldap_client_timeout *limit, ldap_client_message **result);

    ldap_client_ops ops_{};
    ldap_client *inner_;
    std::mutex mu_;
    std::vector<SearchRecord> log_;
    std::atomic<int> failing_{0};
    std::atomic<int> failing_lookups_{0};
    std::atomic<int> fail_code_{0};

public:
    // libldap answers calls made at once on one handle badly: calls take turns.
};

}  // namespace certmaptest
