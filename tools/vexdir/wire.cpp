/*
 * A small blocking LDAP client on the library's tsock sockets, used apart from the pool to put one
 * request to one server and read its answer. Wire::connect opens the socket; send writes an
 * encoded request; receive cuts the byte stream into whole messages by their BER length, keeping
 * any surplus in held_ for the next call. bind and search encode a request with a new message id,
 * send it, and decode the replies, search passing each entry to a callback until the final result.
 * wire_bind_first tries hosts in order, and describe_wire turns a result into words.
 */
#include "wire.h"

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "platform.h"
#include "vexcore/ldapasn.h"
#include "vexcore/lpool.h"
#include "vexcore/tsock.h"

namespace vexdir {

namespace {

// Far above any entry an administrator reads; a length beyond it is a
// stream out of step, not a message.
constexpr uint32_t max_message = 64u << 20;

// An absolute deadline in whole seconds since the epoch, as tsock's calls take it.
int64_t deadline(int timeout)
{
    return static_cast<int64_t>(std::time(nullptr)) + timeout;
}

// The whole length of the message at the start of `held`: 0 while its
// header is incomplete, -1 when it is no LDAP message.
long long message_length(const std::string &held)
{
    // Short form: "30 0c" gives 2 + 12 = 14 bytes. Long form: "30 82 01 00" gives n = 2 and len =
    // 256, so 2 + 2 + 256 = 260 bytes.
    if (held.size() < 2)
        return 0;
    if (static_cast<unsigned char>(held[0]) != 0x30)
        return -1;
    unsigned char first = static_cast<unsigned char>(held[1]);
    if (first < 0x80)
        return 2 + first;
    size_t n = first & 0x7f;
    // Zero length bytes or more than four cannot give a length this code accepts, so the stream is
    // treated as out of step.
    if (n == 0 || n > 4)
        return -1;
    if (held.size() < 2 + n)
        return 0;
    uint64_t len = 0;
    for (size_t i = 0; i < n; ++i)
        len = len << 8 | static_cast<unsigned char>(held[2 + i]);
    if (len > max_message)
        return -1;
    return static_cast<long long>(2 + n + len);
}

std::string text(const unsigned char *p, uint32_t len)
{
    return std::string(reinterpret_cast<const char *>(p), len);
}

// Reads a SearchResultEntry's body; the reader stands at its objectName.
bool read_entry(ldapasn_ctx *ctx, WireEntry *e)
{
    int err = 0;
    uint32_t len = 0;
    const unsigned char *p = nullptr;
    // An entry is the DN, then a sequence of attributes, each a sequence of a name and a set of
    // values; err accumulates across calls and is checked after each string read.
    ldapasn_TLV(ctx, 0x04, nullptr, &len, &p, &err);
    if (err)
        return false;
    e->dn = text(p, len);
    ldapasn_TLV(ctx, 0x30, nullptr, nullptr, nullptr, &err);
    while (ldapasn_TLavail(ctx, &err)) {
        ldapasn_TLV(ctx, 0x30, nullptr, nullptr, nullptr, &err);
        ldapasn_TLV(ctx, 0x04, nullptr, &len, &p, &err);
        if (err)
            return false;
        e->attrs.push_back({text(p, len), {}});
        ldapasn_TLV(ctx, 0x31, nullptr, nullptr, nullptr, &err);
        while (ldapasn_TLavail(ctx, &err)) {
            ldapasn_TLV(ctx, 0x04, nullptr, &len, &p, &err);
            if (err)
                return false;
            e->attrs.back().second.push_back(text(p, len));
        }
        // Two steps up: out of the value set, then out of this attribute's sequence, back to the
        // attribute list.
        ldapasn_uplevel(ctx, &err);
        ldapasn_uplevel(ctx, &err);
    }
    return err == 0;
}

}  // namespace

std::string Wire::connect(const std::string &host, int port, int timeout)
{
    timeout_ = timeout;
    std::string name = host;
    // A port after the last colon of the host overrides the port argument, so "ldap1:3389"
    // connects to port 3389.
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        name = host.substr(0, colon);
        port = std::atoi(host.c_str() + colon + 1);
    }
    int err = 0;
    sock_ = tsock_connectbyname(name.c_str(), static_cast<uint16_t>(port), deadline(timeout), &err);
    if (sock_ < 0)
        return "cannot connect to " + name + ":" + std::to_string(port) + ": " + tsock_errorstr(nullptr, err);
    return "";
}

Wire::~Wire()
{
    if (sock_ >= 0)
        close_socket(sock_);
}

bool Wire::send(const std::string &message, std::string *why)
{
    ptrdiff_t n = tsock_write(sock_, message.data(), message.size(), deadline(timeout_));
    if (n == static_cast<ptrdiff_t>(message.size()))
        return true;
    *why = std::string("cannot send the request: ") + tsock_errorstr(nullptr, -1);
    return false;
}

bool Wire::receive(std::string *message, std::string *why)
{
    // One deadline for the whole message: reads that trickle in still stop when the timeout has
    // passed since the call began.
    int64_t until = deadline(timeout_);
    for (;;) {
        long long len = message_length(held_);
        if (len < 0) {
            *why = "the server's answer is no LDAP message";
            return false;
        }
        // A whole message is taken off the front of held_; any bytes after it stay for the next
        // receive.
        if (len > 0 && held_.size() >= static_cast<size_t>(len)) {
            message->assign(held_, 0, static_cast<size_t>(len));
            held_.erase(0, static_cast<size_t>(len));
            return true;
        }
        char buf[16384];
        ptrdiff_t n = tsock_read(sock_, buf, sizeof buf, until);
        if (n == 0) {
            *why = "the server closed the connection";
            return false;
        }
        if (n < 0) {
            *why = std::string("cannot read the answer: ") + tsock_errorstr(nullptr, -1);
            return false;
        }
        held_.append(buf, static_cast<size_t>(n));
    }
}

WireResult Wire::bind(const std::string &dn, const std::string &password)
{
    WireResult r;
    // The bind request must fit this buffer, which bounds how long the DN and password together
    // can be.
    char buf[4096];
    size_t len = 0;
    if (ldapasn_format(buf, sizeof buf, &len, "(d[dsS])", ++msgid_, 0x60, 3, dn.c_str(), 0x80, password.c_str()) !=
        0) {
        r.why = "the bind request does not fit 4096 bytes";
        return r;
    }
    std::string message;
    if (!send(std::string(buf, len), &r.why) || !receive(&message, &r.why))
        return r;
    ldapasn_ctx ctx;
    ldapasn_init(&ctx, message.data(), static_cast<uint32_t>(message.size()));
    int32_t id = 0, code = 0;
    uint32_t diaglen = 0;
    const char *diag = nullptr;
    int err = 0;
    if (ldapasn_result(&ctx, 0x61, &id, nullptr, &code, &diaglen, &diag, &err) != 0) {
        r.why = "the bind response does not decode";
        return r;
    }
    r.code = code;
    r.diag.assign(diag ? diag : "", diaglen);
    return r;
}

WireResult Wire::search(const WireSearch &q, const std::function<void(const WireEntry &)> &entry, long *references)
{
    WireResult r;
    *references = 0;
    std::vector<const char *> attrs;
    for (const auto &a : q.attrs)
        attrs.push_back(a.c_str());
    attrs.push_back(nullptr);
    size_t len = 0;
    // Each request takes the next message id; replies bearing another id are skipped below.
    int32_t id = ++msgid_;
    const char *format = "(d[seeddbfA])";
    // The first call, with no buffer, only measures the encoded length; the second encodes into a
    // string of exactly that size.
    ldapasn_format(nullptr, 0, &len, format, id, 0x63, q.base.c_str(), q.scope, q.deref, q.sizelimit, q.timelimit, 0,
                   q.filter.c_str(), attrs.data());
    std::string request(len, '\0');
    if (len == 0 || ldapasn_format(request.data(), request.size(), &len, format, id, 0x63, q.base.c_str(), q.scope,
                                   q.deref, q.sizelimit, q.timelimit, 0, q.filter.c_str(), attrs.data()) != 0) {
        r.why = "the search request cannot be encoded";
        return r;
    }
    if (!send(request, &r.why))
        return r;
    for (;;) {
        std::string message;
        if (!receive(&message, &r.why))
            return r;
        ldapasn_ctx ctx;
        ldapasn_init(&ctx, message.data(), static_cast<uint32_t>(message.size()));
        int32_t got = 0, code = 0;
        int optag = 0;
        uint32_t diaglen = 0;
        const char *diag = nullptr;
        int err = 0;
        ldapasn_result(&ctx, 0x65, &got, &optag, &code, &diaglen, &diag, &err);
        // A reply with another message id is skipped, and reading goes on.
        if (got != id && err == 0)
            continue;  // not ours (an unsolicited notice): read on
        if (optag == 0x64 && err == 0) {
            WireEntry e;
            if (!read_entry(&ctx, &e)) {
                r.why = "an entry does not decode";
                return r;
            }
            entry(e);
            continue;
        }
        if (optag == 0x73 && err == 0) {
            // References are only counted, not followed.
            ++*references;
            continue;
        }
        if (optag == 0x65 && err == 0) {
            r.code = code;
            r.diag.assign(diag ? diag : "", diaglen);
            return r;
        }
        r.why = "a response does not decode";
        return r;
    }
}

WireResult wire_bind_first(const std::string &hosts, int port, int timeout, const std::string &dn,
                           const std::string &password)
{
    std::istringstream words(hosts.empty() ? "localhost" : hosts);
    std::string host;
    WireResult r;
    r.why = "no host accepted a connection";
    // The first host that accepts a connection gets the bind; its answer is returned even when it
    // refuses, and later hosts are not tried.
    while (words >> host) {
        Wire wire;
        if (wire.connect(host, port, timeout).empty())
            return wire.bind(dn, password);
    }
    return r;
}

std::string describe_wire(const WireResult &r)
{
    // A negative code means no server answer was decoded, so the local reason is all there is to
    // say.
    if (r.code < 0)
        return r.why;
    std::string out = std::string(lpool_errstr(nullptr, r.code)) + " (" + std::to_string(r.code) + ")";
    if (!r.diag.empty())
        out += ": " + r.diag;
    return out;
}

}  // namespace vexdir
