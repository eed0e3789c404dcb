// The peer `vexdir bench --compare` measures the pool against: OpenLDAP's
// libldap running the same searches. Builds without libldap (Windows) have
// none and say so.
#pragma once

#include <string>
#include <vector>

namespace vexdir {

struct PeerSearch {
    std::string url;  // ldap://host:port or ldaps://...
    std::string bind_dn, password, ca_file;
    std::string base, filter;
    int scope = 2;
    int sizelimit = 0;
    int deref = 0;
    std::vector<std::string> attrs;
};

class PeerConnection {
public:
    // False in a build without libldap.
    static bool available();
    // A bound connection; null with the reason in *why.
    static PeerConnection *open(const PeerSearch &search, std::string *why);
    ~PeerConnection();
    PeerConnection(const PeerConnection &) = delete;
    PeerConnection &operator=(const PeerConnection &) = delete;

    // One synchronous search: true when it ended with success.
    bool search();

    // Starts one search without waiting: its message id, or -1 when it
    // could not be sent.
    int start();
    // Waits for one started search to end and stores its message id: 1
    // success, 0 failure, -1 when nothing is outstanding or the connection
    // broke.
    int finish(int *msgid);

private:
    PeerConnection() = default;
    struct Impl;
    Impl *impl_ = nullptr;
};

}  // namespace vexdir
