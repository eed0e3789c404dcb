// One plain LDAP connection of vexdir's own, over the library's blocking
// sockets and codec, for what the pool keeps to itself by contract: the
// server's own code and diagnostic for a refused bind (the pool reports 89
// or 91), and the entries of a search that ended with a code after them
// (the pool drops them). Plain LDAP only; no TLS.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vexdir {

// What the server said in a response's result.
struct WireResult {
    int code = -1;         // -1: no answer (why holds the reason)
    std::string diag;      // the diagnostic message, possibly empty
    std::string why;       // the local reason when there was no answer
};

// One decoded entry.
struct WireEntry {
    std::string dn;
    std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
};

struct WireSearch {
    std::string base;
    int32_t scope = 2;
    int32_t deref = 0;
    int32_t sizelimit = 0;
    int32_t timelimit = 0;
    std::string filter;  // parenthesised
    std::vector<std::string> attrs;
};

class Wire {
public:
    // Connects to `host` ("name" or "name:port"; `port` otherwise); "" or why not.
    std::string connect(const std::string &host, int port, int timeout);
    ~Wire();

    WireResult bind(const std::string &dn, const std::string &password);
    // Runs the search, handing each entry to `entry` as it arrives.
    WireResult search(const WireSearch &q, const std::function<void(const WireEntry &)> &entry,
                      long *references);

private:
    bool send(const std::string &message, std::string *why);
    // The next whole message; false with the reason.
    bool receive(std::string *message, std::string *why);

    intptr_t sock_ = -1;
    int timeout_ = 25;
    int32_t msgid_ = 0;
    std::string held_;
};

// Binds as `dn` on the first host of the blank-separated `hosts` that
// accepts a connection: the server's answer, or code -1 when no host did.
WireResult wire_bind_first(const std::string &hosts, int port, int timeout, const std::string &dn,
                           const std::string &password);

// "text (code)" as the pool names LDAP codes, with ": diagnostic" when the
// server gave one.
std::string describe_wire(const WireResult &r);

}  // namespace vexdir
