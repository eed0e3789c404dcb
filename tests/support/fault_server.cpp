/*
 * Builds fault scripts as ordered step lists and plays them on loopback connections. An acceptor
 * thread picks a script by connection count for each accepted socket and starts a worker thread
 * that walks a copy of it, reading from and writing to the client. Workers record requests and
 * finished connections under one mutex and signal a condition variable, so tests wait on counts
 * instead of sleeping. stop() joins the acceptor before it shuts sockets down and joins workers,
 * so that no worker is added meanwhile. The ldap helpers build BER TLVs for replies and read a
 * request's message id back.
 */
#include "fault_server.h"

#include <chrono>

#include "fault_socket.h"

namespace vextest {

// ---- scripts ----

FaultScript &FaultScript::read_message()
{
    steps_.push_back({Step::ReadMessage, {}, {}, 0});
    return *this;
}

FaultScript &FaultScript::read_bytes(int n)
{
    steps_.push_back({Step::ReadBytes, {}, {}, n});
    return *this;
}

FaultScript &FaultScript::read_line()
{
    steps_.push_back({Step::ReadLine, {}, {}, 0});
    return *this;
}

FaultScript &FaultScript::read_text(int n)
{
    steps_.push_back({Step::ReadText, {}, {}, n});
    return *this;
}

FaultScript &FaultScript::note(std::string text)
{
    steps_.push_back({Step::Note, std::move(text), {}, 0});
    return *this;
}

FaultScript &FaultScript::send(std::string bytes)
{
    steps_.push_back({Step::Send, std::move(bytes), {}, 0});
    return *this;
}

// Each listed piece is followed by a delay, the leftover piece by none; 10 bytes with {3, 5} send
// 3, wait, 5, wait, then the last 2. A piece running past the end is cut short by substr, and the
// loop stops once the bytes are used up.
FaultScript &FaultScript::send_split(const std::string &bytes, const std::vector<int> &pieces, int gap_ms)
{
    size_t at = 0;
    for (int n : pieces) {
        if (at >= bytes.size())
            break;
        send(bytes.substr(at, size_t(n)));
        at += size_t(n);
        delay(gap_ms);
    }
    if (at < bytes.size())
        send(bytes.substr(at));
    return *this;
}

FaultScript &FaultScript::send_truncated(const std::string &bytes, int n)
{
    // An n past the end sends every byte and still closes.
    send(bytes.substr(0, size_t(n)));
    return close();
}

FaultScript &FaultScript::reply(std::function<std::string(int)> make)
{
    steps_.push_back({Step::Reply, {}, std::move(make), 0});
    return *this;
}

FaultScript &FaultScript::delay(int ms)
{
    steps_.push_back({Step::Delay, {}, {}, ms});
    return *this;
}

FaultScript &FaultScript::close()
{
    steps_.push_back({Step::Close, {}, {}, 0});
    return *this;
}

FaultScript &FaultScript::reset()
{
    steps_.push_back({Step::Reset, {}, {}, 0});
    return *this;
}

FaultScript &FaultScript::hold()
{
    steps_.push_back({Step::Hold, {}, {}, 0});
    return *this;
}

// ---- server ----

FaultServer::FaultServer()
{
    // Without a listening socket no acceptor starts, so stop() has nothing to join and ok()
    // reports false.
    if (listener_.ok())
        acceptor_ = std::thread([this] { accept_loop(); });
}

FaultServer::~FaultServer()
{
    stop();
}

void FaultServer::add(FaultScript script)
{
    std::lock_guard<std::mutex> lock(mu_);
    scripts_.push_back(std::move(script));
}

std::vector<std::string> FaultServer::requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

bool FaultServer::wait_finished(int n, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return finished_ >= n; });
}

bool FaultServer::wait_requests(size_t n, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

void FaultServer::record(std::string request)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(std::move(request));
    }
    cv_.notify_all();
}

void FaultServer::stop()
{
    // The exchange makes stop() run once; the destructor after an explicit stop() returns at once.
    if (stopping_.exchange(true))
        return;
    // accept_loop is the only code that adds to workers_ and open_, so once it has ended both
    // lists are fixed and workers_ can be walked without the lock.
    if (acceptor_.joinable())
        acceptor_.join();
    {
        // Wake workers blocked in a read; their scripts end there.
        std::lock_guard<std::mutex> lock(mu_);
        // Shutdown rather than close: each worker still closes its own socket at the end of
        // serve().
        for (long long s : open_)
            fsock::shutdown_socket(s);
    }
    for (auto &t : workers_)
        t.join();
    listener_.close();
}

void FaultServer::accept_loop()
{
    while (!stopping_) {
        // A short accept window so that stop() is noticed promptly.
        long long s = listener_.accept(50);
        if (s < 0)
            continue;
        FaultScript script;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The count is read before it is incremented, so connection 0 plays script 0; with two
            // scripts, connection 2 and later play scripts_[1]. With no scripts the empty default
            // runs and the socket is simply closed.
            size_t n = size_t(connections_.load());
            if (!scripts_.empty())
                script = scripts_[n < scripts_.size() ? n : scripts_.size() - 1];
            // Registered before the worker starts, so stop() can wake it even while its first read
            // is blocked.
            open_.push_back(s);
        }
        ++connections_;
        workers_.emplace_back([this, s, script] { serve(s, script); });
    }
}

namespace {

// Reads until `buf` holds `want` bytes; false when the peer closed first.
bool fill(long long s, std::string &buf, size_t want)
{
    // A receive may return more than asked for; the surplus stays in buf, which is why serve()
    // keeps a pending buffer across steps.
    char chunk[4096];
    while (buf.size() < want) {
        int n = fsock::recv_some(s, chunk, int(sizeof chunk));
        if (n <= 0)
            return false;
        buf.append(chunk, size_t(n));
    }
    return true;
}

// Size of the BER message at the start of `buf`, 0 when more bytes are
// needed to tell, -1 when it cannot be a message.
long message_size(const std::string &buf)
{
    // Only the length is decoded, not the tag: 30 05 ... gives 7, and 30 82 01 00 gives 2 + 2 +
    // 256 = 260. A zero length-of-length (indefinite form) or more than four length bytes is
    // rejected.
    if (buf.size() < 2)
        return 0;
    auto len0 = static_cast<unsigned char>(buf[1]);
    if (len0 < 0x80)
        return 2 + long(len0);
    size_t nlen = len0 & 0x7f;
    if (nlen == 0 || nlen > 4)
        return -1;
    if (buf.size() < 2 + nlen)
        return 0;
    long len = 0;
    for (size_t i = 0; i < nlen; ++i)
        len = len << 8 | static_cast<unsigned char>(buf[2 + i]);
    return long(2 + nlen) + len;
}

}  // namespace

void FaultServer::serve(long long s, FaultScript script)
{
    std::string pending;  // bytes read beyond the last message
    int last_id = 0;
    bool open = true;
    for (const auto &step : script.steps()) {
        if (!open || stopping_)
            break;
        switch (step.kind) {
        case FaultScript::Step::ReadMessage: {
            long size;
            // Grows the buffer by at least one byte until the header can be decoded; a close
            // before that ends the connection.
            while ((size = message_size(pending)) == 0)
                if (!fill(s, pending, pending.size() + 1)) {
                    size = -1;
                    break;
                }
            if (size < 0 || !fill(s, pending, size_t(size))) {
                open = false;
                break;
            }
            std::string msg = pending.substr(0, size_t(size));
            pending.erase(0, size_t(size));
            // A message that is not a SEQUENCE with an INTEGER id gives -1, which a later reply()
            // then receives.
            last_id = ldap::message_id(msg);
            record(msg);
            break;
        }
        case FaultScript::Step::ReadBytes:
            // Skipped bytes are not recorded; bytes already pending count toward n.
            if (!fill(s, pending, size_t(step.number)))
                open = false;
            else
                pending.erase(0, size_t(step.number));
            break;
        case FaultScript::Step::ReadLine:
        case FaultScript::Step::ReadText: {
            size_t size = size_t(step.number);
            if (step.kind == FaultScript::Step::ReadLine) {
                size_t end;
                while ((end = pending.find('\n')) == std::string::npos)
                    if (!fill(s, pending, pending.size() + 1))
                        break;
                // The size includes the line feed; a close before any line feed leaves 0, which
                // ends the connection, as does read_text(0).
                size = end == std::string::npos ? 0 : end + 1;
            }
            if (size == 0 || !fill(s, pending, size)) {
                open = false;
                break;
            }
            record(pending.substr(0, size));
            pending.erase(0, size);
            break;
        }
        case FaultScript::Step::Note:
            record(step.bytes);
            break;
        case FaultScript::Step::Send:
            // A failed send ends the script; later steps are not played.
            open = fsock::send_all(s, step.bytes.data(), int(step.bytes.size())) == 0;
            break;
        case FaultScript::Step::Reply: {
            // Before any read_message the id handed over is 0.
            std::string bytes = step.reply(last_id);
            open = fsock::send_all(s, bytes.data(), int(bytes.size())) == 0;
            break;
        }
        case FaultScript::Step::Delay:
            // The delay is the fault being played, not a wait for ordering.
            std::this_thread::sleep_for(std::chrono::milliseconds(step.number));
            break;
        case FaultScript::Step::Close:
        case FaultScript::Step::Reset:
            // Both only stop the loop; which kind of close is made is decided after it.
            open = false;
            break;
        case FaultScript::Step::Hold: {
            char sink[4096];
            // Drains until the client closes or fails, or until stop() shuts the socket down.
            while (fsock::recv_some(s, sink, int(sizeof sink)) > 0) {
            }
            open = false;
            break;
        }
        }
    }
    // Only a reset() as the script's final step gives an abortive close; every other ending closes
    // in order.
    bool reset = !script.steps().empty() && script.steps().back().kind == FaultScript::Step::Reset;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Removing and closing under the lock keeps stop() from shutting down a handle that has
        // already been closed.
        for (auto it = open_.begin(); it != open_.end(); ++it)
            if (*it == s) {
                open_.erase(it);
                break;
            }
        if (reset)
            fsock::reset_socket(s);
        else
            fsock::close_socket(s);
        // Counted under the same lock that wait_finished() checks its predicate with.
        ++finished_;
    }
    cv_.notify_all();
}

// ---- LDAP builders ----

namespace ldap {

// Lengths below 0x80 take one byte; longer ones take minimal big-endian bytes after 0x80 | count,
// so 300 becomes 82 01 2C.
std::string tlv(unsigned char tag, const std::string &content)
{
    std::string out(1, char(tag));
    size_t n = content.size();
    if (n < 0x80) {
        out += char(n);
    } else {
        std::string len;
        for (size_t v = n; v; v >>= 8)
            len.insert(len.begin(), char(v & 0xff));
        out += char(0x80 | len.size());
        out += len;
    }
    return out + content;
}

// Writes every byte of the value big-endian, then drops leading bytes that only repeat the sign: 5
// gives 05, 128 gives 00 80, -1 gives FF.
std::string integer(unsigned char tag, long value)
{
    std::string bytes;
    unsigned long v = static_cast<unsigned long>(value);
    for (int i = 0; i < int(sizeof v); ++i) {
        bytes.insert(bytes.begin(), char(v & 0xff));
        v >>= 8;
    }
    // Minimal two's complement form.
    while (bytes.size() > 1 && ((bytes[0] == 0 && !(bytes[1] & 0x80)) ||
                                (bytes[0] == char(0xff) && (bytes[1] & 0x80))))
        bytes.erase(bytes.begin());
    return tlv(tag, bytes);
}

std::string octets(const std::string &text)
{
    return tlv(0x04, text);
}

std::string message(int id, const std::string &op)
{
    // SEQUENCE of an INTEGER message id and the already encoded operation.
    return tlv(0x30, integer(0x02, id) + op);
}

std::string result(unsigned char tag, int code, const std::string &matched, const std::string &diag)
{
    // resultCode is ENUMERATED (0x0a), followed by matchedDN and diagnosticMessage.
    return tlv(tag, integer(0x0a, code) + octets(matched) + octets(diag));
}

std::string search_entry(const std::string &dn,
                         const std::vector<std::pair<std::string, std::vector<std::string>>> &attrs)
{
    std::string list;
    for (const auto &a : attrs) {
        std::string values;
        for (const auto &v : a.second)
            values += octets(v);
        // Each attribute is a SEQUENCE of its type and a SET (0x31) of its values; the entry is
        // application tag 0x64.
        list += tlv(0x30, octets(a.first) + tlv(0x31, values));
    }
    return tlv(0x64, octets(dn) + tlv(0x30, list));
}

std::string search_reference(const std::vector<std::string> &urls)
{
    std::string content;
    for (const auto &u : urls)
        content += octets(u);
    // Application tag 0x73; an empty list gives 73 00.
    return tlv(0x73, content);
}

std::string referral_result(unsigned char tag, const std::vector<std::string> &urls)
{
    std::string refs;
    for (const auto &u : urls)
        refs += octets(u);
    // The referral URLs go in context tag 0xA3 after empty matchedDN and diagnosticMessage.
    return tlv(tag, integer(0x0a, 10) + octets("") + octets("") + tlv(0xA3, refs));
}

int message_id(const std::string &m)
{
    long size = message_size(m);
    if (size <= 0 || m.empty() || static_cast<unsigned char>(m[0]) != 0x30)
        return -1;
    // Skips the tag, the first length byte and any long-form length bytes to reach the id.
    size_t at = 2;
    auto len0 = static_cast<unsigned char>(m[1]);
    if (len0 & 0x80)
        at += len0 & 0x7f;
    if (at + 2 > m.size() || m[at] != 0x02)
        return -1;
    size_t n = static_cast<unsigned char>(m[at + 1]);
    // Ids take one to four content bytes read unsigned, so 30 0c 02 01 07 gives 7 and a single FF
    // gives 255.
    if (n == 0 || n > 4 || at + 2 + n > m.size())
        return -1;
    long id = 0;
    for (size_t i = 0; i < n; ++i)
        id = id << 8 | static_cast<unsigned char>(m[at + 2 + i]);
    return int(id);
}

}  // namespace ldap

}  // namespace vextest
