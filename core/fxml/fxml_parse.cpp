// The parser: one pass over the text, rewriting it in place.
//
// Two positions move through the buffer: p reads, out writes, and out never
// passes p, so names (on first appearance) and values can be written back as
// terminated strings into bytes that have already been read. Every byte that
// is consumed without being copied (markup, a repeated name) widens the gap;
// each terminator closes one byte of it, and is always written right after
// a consumed delimiter, so it never lands on a byte still to be read.
//
// The text has no terminator: every read is bounded by `end`, and reaching it
// inside markup or an element is reported by finish(). The tree's own parent
// links stand in for a stack, so nesting depth costs nothing but nodes.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fxml_chars.h"
#include "fxml_internal.h"
#include "vex_assert.h"
#include "vex_memory.h"
#include "vexcore/ascii.h"

namespace fxml {

namespace {

// A document longer than this could overflow a value length or a column.
constexpr size_t kMaxDocument = INT32_MAX - 1;

// Elements with more attributes than this check duplicates through a hash
// set instead of comparing with each earlier attribute.
constexpr int32_t kLinearAttributes = 24;

enum class R { done, eof, fail };

struct Pos {
    int32_t line;
    int32_t column;
};

struct Span {
    char *text = nullptr;
    int32_t length = 0;
};

struct QName {
    Span prefix;  // length 0: none
    Span local;
};

// Seen (name, prefix) pairs of one element with many attributes; without it
// a hostile element of n attributes would cost n * n comparisons.
class AttributeSet {
public:
    AttributeSet() = default;
    AttributeSet(const AttributeSet &) = delete;
    AttributeSet &operator=(const AttributeSet &) = delete;
    ~AttributeSet() { vex_free(nullptr, slots_); }

    // 1 when the pair was there, 0 after adding it, -1 when no set could be
    // made (the caller then compares one by one).
    int check_and_add(const fxml_node *nodes, int32_t owner, int32_t name, int32_t prefix)
    {
        int32_t count = nodes[owner].nattrs;
        if (owner != owner_ || (static_cast<uint64_t>(count) + 1) * 2 > capacity_) {
            if (!rebuild(nodes, owner, count))
                return -1;
        }
        return insert(key(name, prefix)) ? 0 : 1;
    }

private:
    static uint64_t key(int32_t name, int32_t prefix)
    {
        return (static_cast<uint64_t>(static_cast<uint32_t>(name)) << 32) | static_cast<uint32_t>(prefix);
    }

    bool insert(uint64_t k)
    {
        uint64_t mask = capacity_ - 1;
        for (uint64_t i = (k * 0x9E3779B97F4A7C15ull) >> 40 & mask;; i = (i + 1) & mask) {
            if (slots_[i] == k)
                return false;
            if (slots_[i] == 0) {
                slots_[i] = k;
                return true;
            }
        }
    }

    bool rebuild(const fxml_node *nodes, int32_t owner, int32_t count)
    {
        uint64_t want = 64;
        while (want < (static_cast<uint64_t>(count) + 1) * 4)
            want *= 2;
        if (want > capacity_) {
            auto *slots = static_cast<uint64_t *>(vex_alloc(nullptr, sizeof(uint64_t) * want));
            if (!slots)
                return false;
            vex_free(nullptr, slots_);
            slots_ = slots;
            capacity_ = want;
        }
        std::memset(slots_, 0, sizeof(uint64_t) * capacity_);
        owner_ = owner;
        for (int32_t i = 1; i <= count; ++i)
            insert(key(nodes[owner + i].name, nodes[owner + i].prefix));
        return true;
    }

    uint64_t *slots_ = nullptr;
    uint64_t capacity_ = 0;
    int32_t owner_ = -1;
};

// The names of the open elements as written (prefix, ":" and local name),
// packed, innermost last, so that an end tag is matched by comparing three
// words rather than looking its name up: in a large document that lookup
// is a cache miss per end tag. A name too long to pack is kept as zeros
// (no name packs to zeros) and matched through the name table, as is every
// end tag once the stack could not grow.
class OpenNames {
public:
    using Words = uint64_t[kPackedName / 8];
    OpenNames() = default;
    OpenNames(const OpenNames &) = delete;
    OpenNames &operator=(const OpenNames &) = delete;
    ~OpenNames() { vex_free(nullptr, entries_); }

    void push(const Words &w)
    {
        if (!usable_)
            return;
        if (depth_ == capacity_ && !grow()) {
            usable_ = false;
            return;
        }
        std::memcpy(entries_[depth_++].w, w, sizeof(Words));
    }
    void pop()
    {
        if (usable_ && depth_ > 0)
            --depth_;
    }
    // The innermost entry, or null when the name table must decide.
    const uint64_t *top() const
    {
        if (!usable_ || depth_ == 0 || entries_[depth_ - 1].w[0] == 0)
            return nullptr;
        return entries_[depth_ - 1].w;
    }

private:
    struct Entry {
        Words w;
    };
    bool grow()
    {
        size_t capacity = capacity_ ? capacity_ * 2 : 64;
        auto *grown = static_cast<Entry *>(vex_realloc(nullptr, entries_, sizeof(Entry) * capacity));
        if (!grown)
            return false;
        entries_ = grown;
        capacity_ = capacity;
        return true;
    }
    Entry *entries_ = nullptr;
    size_t depth_ = 0, capacity_ = 0;
    bool usable_ = true;
};

const char kNoNodes[] = "Memory error growing node array line %d, col %d\n";
const char kNoKeyword[] = "Memory error processing keyword line %d, col %d\n";
const char kNoNamespace[] = "Memory error processing namespace line %d, col %d\n";

class Parser {
public:
    Parser(fxml_tree *tree, char *text, size_t length)
        : t_(tree), p_(text), begin_(text), end_(text + length), out_(text), linestart_(text),
          first_node_(tree->nodecount)
    {
        // A further parse of the same tree continues its top-level chain.
        if (t_->nodecount > 0) {
            int32_t i = 0;
            while (t_->nodes[i].next >= 0)
                i = t_->nodes[i].next;
            last_ = i;
        }
    }

    bool run()
    {
        for (;;) {
            if (cur_ < 0) {
                skip_space();
                if (p_ == end_)
                    return finish(false);
                if (*p_ != '<') {
                    Pos at = here();
                    fail(at, "Unexpected character data at line %d, col %d\n", at.line, at.column);
                    return false;
                }
            } else {
                if (content() == R::fail)
                    return false;
                if (p_ == end_)
                    return finish(false);
            }
            R r = markup();
            if (r == R::fail)
                return false;
            if (r == R::eof)
                return finish(true);
        }
    }

private:
    // --- positions and failures ---

    Pos here() const { return {line_, static_cast<int32_t>(p_ - linestart_) + 1}; }

    void new_line()
    {
        ++line_;
        linestart_ = p_;
    }

    [[gnu::cold]] [[gnu::format(printf, 3, 4)]] R fail(Pos at, const char *format, ...)
    {
        t_->error.line = at.line;
        t_->error.column = at.column;
        va_list args;
        va_start(args, format);
        std::vsnprintf(t_->error.message, sizeof t_->error.message, format, args);
        va_end(args);
        return R::fail;
    }

    // End of the text: fine only at the top level outside markup.
    bool finish(bool in_markup)
    {
        int32_t open = cur_;
        if (open >= 0 && is_type(t_->nodes[open], FXML_CHARDATA))
            open = t_->nodes[open].parent;
        if (open < 0 && !in_markup)
            return true;
        Pos at = here();
        if (open >= 0 && is_type(t_->nodes[open], FXML_ELEMENT)) {
            const fxml_node &e = t_->nodes[open];
            const char *prefix = e.prefix ? t_->names[e.prefix - 1].text : "";
            fail(at, "Tag <%s%s%s> on line %d col %d is not closed in file\n", prefix, e.prefix ? ":" : "",
                 t_->names[e.name - 1].text, e.line, e.column);
            return false;
        }
        fail(at, "Unexpected end of file at line %d col %d\n", at.line, at.column);
        return false;
    }

    // --- nodes ---

    int32_t make(uint32_t type, int32_t name, int32_t prefix, Pos at)
    {
        if (t_->nodecount == t_->nodecapacity && !nodes_reserve(t_, expected_nodes())) {
            fail(at, kNoNodes, at.line, at.column);
            return -1;
        }
        int32_t i = t_->nodecount++;
        t_->nodes[i] = fxml_node{name, prefix, -1, -1, type, 0, at.column, at.line, -1, -1, cur_, out_};
        return i;
    }

    // Nodes the whole text will need, if the rest is like what was read.
    int64_t expected_nodes() const
    {
        int64_t made = t_->nodecount - first_node_, read = p_ - begin_;
        if (made <= 0 || read <= 0)
            return 0;
        return t_->nodecount + made * (end_ - p_) / read + made / 8;
    }

    // Links a non-attribute node after its previous sibling (or as its
    // parent's first child) and makes it the innermost open node.
    void open(int32_t i)
    {
        if (last_ >= 0)
            t_->nodes[last_].next = i;
        else if (cur_ >= 0)
            t_->nodes[cur_].child = i;
        cur_ = i;
        last_ = -1;
    }

    void close(int32_t i)
    {
        t_->nodes[i].type |= FXML_FLAG_CLOSED;
        cur_ = t_->nodes[i].parent;
        last_ = i;
    }

    // --- values ---

    // Starts the value of node i. Bytes before `from` have been read, so the
    // output may skip ahead to it: a value written where it stands needs no
    // moving. When it did skip, the byte before the value is free, which
    // make_room_for_name() may need.
    void begin_value(int32_t i, char *from)
    {
        vfree_before_ = out_ < from;
        if (out_ < from)
            out_ = from;
        vnode_ = i;
        vstart_ = out_;
        vremoved_ = 0;
        t_->nodes[i].value = out_;
    }

    void finish_value()
    {
        vlast_ = vfree_before_ ? vnode_ : -1;
        fxml_node &n = t_->nodes[vnode_];
        n.length = static_cast<int32_t>(out_ - vstart_);
        n.srclength = n.length + vremoved_;
        *out_++ = '\0';
        vnode_ = -1;
    }

    // Ends the value being read at a "<" that is not a CDATA section; a
    // character data node ends with its value.
    void end_value()
    {
        int32_t v = vnode_;
        if (v < 0)
            return;
        finish_value();
        if (is_type(t_->nodes[v], FXML_CHARDATA))
            close(v);
    }

    // The output never passes the input, so a forward copy is safe; short
    // runs (most values) load both ends before storing either, without a call.
    void copy(const char *run, size_t n)
    {
        if (out_ != run) {
            if (n >= 8 && n <= 16) {
                uint64_t head, tail;
                std::memcpy(&head, run, 8);
                std::memcpy(&tail, run + n - 8, 8);
                std::memcpy(out_, &head, 8);
                std::memcpy(out_ + n - 8, &tail, 8);
            } else if (n < 8) {
                for (size_t i = 0; i < n; ++i)
                    out_[i] = run[i];
            } else {
                std::memmove(out_, run, n);
            }
        }
        out_ += n;
    }

    // Copies value bytes up to the next byte of Stops that is no line end,
    // or the end; every line end arrives as one line feed. Characters XML
    // forbids and malformed UTF-8 are refused where they stand.
    template <uint8_t Stops>
    R copy_value()
    {
        char *run = p_;
        for (;;) {
            p_ = find_stop<Stops>(stops_, p_, end_);
            if (p_ == end_) {
                copy(run, static_cast<size_t>(p_ - run));
                return R::done;
            }
            auto c = static_cast<unsigned char>(*p_);
            if (c >= 0x80) {  // only stops there when UTF-8 is checked
                do {
                    size_t n = utf8_char(p_, end_);
                    if (!n)
                        return bad_char();
                    p_ += n;
                } while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x80);
                continue;
            }
            copy(run, static_cast<size_t>(p_ - run));
            if (c == '\n') {
                *out_++ = '\n';
                ++p_;
            } else if (c == '\r') {
                *out_++ = '\n';
                ++p_;
                if (p_ < end_ && *p_ == '\n')
                    ++p_;
            } else if (stops_[c] & STOP_CHAR) {
                return bad_char();
            } else {
                return R::done;
            }
            new_line();
            run = p_;
        }
    }

    [[gnu::cold]] R bad_char()
    {
        Pos at = here();
        return fail(at, "Invalid character (byte 0x%02X) line %d, col %d\n", static_cast<unsigned char>(*p_), at.line,
                    at.column);
    }

    void skip_space()
    {
        while (p_ < end_ && is_space(*p_)) {
            char c = *p_++;
            if (c == '\n') {
                new_line();
            } else if (c == '\r') {
                if (p_ < end_ && *p_ == '\n')
                    ++p_;
                new_line();
            }
        }
    }

    // p at "&": decodes one reference into the value.
    R reference()
    {
        Pos at = here();
        size_t avail = static_cast<size_t>(end_ - p_);
        uint32_t code = 0;
        size_t used = 0;
        if (avail >= 2 && p_[1] == '#') {
            bool hex = avail > 2 && p_[2] == 'x';
            uint32_t base = hex ? 16 : 10;
            size_t first = hex ? 3 : 2, i = first, most = hex ? 4 : 5;
            for (; i < avail && i - first < most; ++i) {
                uint32_t digit = ascii_decode_base_table[static_cast<unsigned char>(p_[i])];
                if (digit >= base)
                    break;
                code = code * base + digit;
            }
            bool valid = i > first && i < avail && p_[i] == ';' && code != 0 && (code < 0xD800 || code > 0xDFFF);
            if (!valid)
                return fail(at, "Unknown character literal line %d, col %d\n", at.line, at.column);
            used = i + 1;
        } else {
            // A named reference must have a byte of text after it.
            auto named = [&](const char *text, size_t size, char c) {
                if (avail > size && std::memcmp(p_, text, size) == 0) {
                    code = static_cast<unsigned char>(c);
                    used = size;
                }
            };
            switch (avail > 1 ? p_[1] : 0) {
            case 'l': named("&lt;", 4, '<'); break;
            case 'g': named("&gt;", 4, '>'); break;
            case 'q': named("&quot;", 6, '"'); break;
            case 'a':
                named("&amp;", 5, '&');
                if (!used)
                    named("&apos;", 6, '\'');
                break;
            default: break;
            }
            if (!used)
                return fail(at, "Unknown character literal line %d, col %d\n", at.line, at.column);
        }
        size_t written = put_utf8(code);
        vremoved_ += static_cast<int32_t>(used - written);
        p_ += used;
        t_->nodes[vnode_].type |= FXML_FLAG_DECODED;
        return R::done;
    }

    // Five decimal digits reach 99999: codes from 65536 on take four bytes.
    size_t put_utf8(uint32_t code)
    {
        auto *o = reinterpret_cast<unsigned char *>(out_);
        size_t n;
        if (code < 0x80) {
            o[0] = static_cast<unsigned char>(code);
            n = 1;
        } else if (code < 0x800) {
            o[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
            o[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            n = 2;
        } else if (code < 0x10000) {
            o[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
            o[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            o[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            n = 3;
        } else {
            o[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
            o[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
            o[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            o[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            n = 4;
        }
        out_ += n;
        return n;
    }

    // p after an opening quote: the value up to the same quote.
    template <uint8_t Stops>
    R quoted(bool decode)
    {
        for (;;) {
            if (copy_value<Stops>() == R::fail)
                return R::fail;
            if (p_ == end_)
                return R::eof;
            if (*p_ != '&') {
                ++p_;
                finish_value();
                return R::done;
            }
            if (decode) {
                if (reference() == R::fail)
                    return R::fail;
            } else {
                *out_++ = *p_++;
            }
        }
    }

    // After optional white space, the quote that opens a value; `missing` is
    // the message when another character stands there.
    R opening_quote(char &quote, const char *missing)
    {
        skip_space();
        if (p_ == end_)
            return R::eof;
        quote = *p_;
        if (quote != '"' && quote != '\'') {
            Pos at = here();
            return fail(at, missing, at.line, at.column);
        }
        ++p_;
        return R::done;
    }

    R quoted(char quote, bool decode)
    {
        return quote == '"' ? quoted<STOPS_DQUOTED>(decode) : quoted<STOPS_SQUOTED>(decode);
    }

    // --- names ---

    R name_start_error()
    {
        Pos at = here();
        return fail(at, "invalid XML name character '%c', line %d, col %d\n", *p_, at.line, at.column);
    }

    R check_delimiter()
    {
        if (p_ < end_ && !(lex(*p_) & LEX_DELIMITER)) {
            Pos at = here();
            return fail(at, "invalid delimiter '%c' after name token, line %d, col %d\n", *p_, at.line, at.column);
        }
        return R::done;
    }

    // p (before end) at a name; `split` lets "prefix:local" split.
    R scan_name(QName &q, bool split)
    {
        if (!(lex(*p_) & LEX_NAME_START))
            return name_start_error();
        char *s = p_;
        p_ = skip_name(p_ + 1, end_);
        q.prefix = Span{};
        q.local = Span{s, static_cast<int32_t>(p_ - s)};
        if (split && p_ < end_ && *p_ == ':') {
            q.prefix = q.local;
            ++p_;
            if (p_ == end_ || !(lex(*p_) & LEX_NAME_START)) {
                if (p_ < end_ && !(lex(*p_) & LEX_DELIMITER))
                    return name_start_error();
                Pos at = here();
                return fail(at, "empty tag name after namespace, line %d, col %d\n", at.line, at.column);
            }
            s = p_;
            p_ = skip_name(p_ + 1, end_);
            q.local = Span{s, static_cast<int32_t>(p_ - s)};
        }
        return check_delimiter();
    }

    // A value written where it stood ends with its terminator on the "<" or
    // quote after it, so a name right behind that has no byte for its own
    // terminator. The value then moves back onto the byte before it, which
    // was read and never written.
    void make_room_for_name()
    {
        VEX_ASSERT(vlast_ >= 0, "fxml");
        fxml_node &n = t_->nodes[vlast_];
        std::memmove(n.value - 1, n.value, static_cast<size_t>(n.length) + 1);
        --n.value;
        --out_;
        vlast_ = -1;
    }

    // The name's id; on first appearance the name moves to the output,
    // terminated, and its entry points there.
    int32_t enter(Span s, Pos at, const char *no_memory)
    {
        NameKey key = name_key_in(s.text, static_cast<size_t>(s.length), static_cast<size_t>(end_ - s.text));
        int32_t id = name_find(t_, s.text, s.length, key);
        if (id)
            return id;
        if (out_ == s.text)
            make_room_for_name();
        char *copy_at = out_;
        copy(s.text, static_cast<size_t>(s.length));
        *out_++ = '\0';
        id = name_add(t_, copy_at, s.length, key);
        if (id < 0)
            fail(at, no_memory, at.line, at.column);
        return id;
    }

    R enter(const QName &q, Pos at, int32_t &name, int32_t &prefix)
    {
        prefix = 0;
        if (q.prefix.length && (prefix = enter(q.prefix, at, kNoNamespace)) < 0)
            return R::fail;
        name = enter(q.local, at, kNoKeyword);
        return name < 0 ? R::fail : R::done;
    }

    // Whether an end tag's name is the name `id`. Through the index, whose
    // slot the start tag has just warmed, rather than the name's text, which
    // lies wherever the name first appeared.
    bool same_name(int32_t id, Span s) const
    {
        if (!id || !s.length)
            return !id && !s.length;
        NameKey key = name_key_in(s.text, static_cast<size_t>(s.length), static_cast<size_t>(end_ - s.text));
        return name_find(t_, s.text, s.length, key) == id;
    }

    // --- markup ---

    // p at "<", with text after it.
    R markup()
    {
        Pos at = here();
        size_t avail = static_cast<size_t>(end_ - p_);
        if (avail < 3)
            return fail(at, "Unexpected end of tag line %d, col %d\n", at.line, at.column);
        char c = p_[1];
        if (c == '!' && avail >= 9 && std::memcmp(p_ + 1, "![CDATA[", 8) == 0)
            return cdata(at);
        end_value();
        switch (c) {
        case '?':
            return instruction();
        case '/':
            return end_tag();
        case '!':
            if (avail >= 4 && p_[2] == '-' && p_[3] == '-')
                return comment(at);
            if (avail >= 9 && std::memcmp(p_ + 1, "!DOCTYPE", 8) == 0) {
                // One, in the prolog: at the top level before any element.
                if (cur_ >= 0 || seen_doctype_ || seen_element_)
                    return fail(at, "DOCTYPE not permitted here line %d, col %d\n", at.line, at.column);
                seen_doctype_ = true;
                return doctype();
            }
            return fail(at, "Unexpected directive line %d, col %d\n", at.line, at.column);
        default:
            return start_tag();
        }
    }

    // Text inside an element: the element's own value right after its start
    // tag, else a character data node.
    R content()
    {
        if (p_ == end_ || *p_ == '<')
            return R::done;
        if (vnode_ < 0 && open_chardata(here()) == R::fail)
            return R::fail;
        for (;;) {
            if (copy_value<STOPS_TEXT>() == R::fail)
                return R::fail;
            if (p_ == end_ || *p_ == '<')
                return R::done;
            if (reference() == R::fail)
                return R::fail;
        }
    }

    R open_chardata(Pos at)
    {
        const fxml_node &parent = t_->nodes[cur_];
        int32_t i = make(FXML_CHARDATA, parent.name, parent.prefix, at);
        if (i < 0)
            return R::fail;
        open(i);
        begin_value(i, p_);
        return R::done;
    }

    R cdata(Pos at)
    {
        if (cur_ < 0)
            return fail(at, "Unexpected CDATA at line %d, col %d\n", at.line, at.column);
        if (vnode_ < 0 && open_chardata(at) == R::fail)
            return R::fail;
        t_->nodes[vnode_].type |= FXML_FLAG_CDATA;
        p_ += 9;
        for (;;) {
            if (copy_value<STOPS_CDATA>() == R::fail)
                return R::fail;
            if (p_ == end_)
                return R::eof;
            if (end_ - p_ >= 3 && p_[1] == ']' && p_[2] == '>') {
                p_ += 3;
                return R::done;
            }
            *out_++ = *p_++;
        }
    }

    // The name of a start or end tag as written, packed (zeros when too long
    // or too near the end), before enter() may move its bytes.
    void pack_written(const QName &q, OpenNames::Words &w) const
    {
        const char *s = q.prefix.length ? q.prefix.text : q.local.text;
        auto length = static_cast<size_t>(q.local.text + q.local.length - s);
        auto readable = static_cast<size_t>(end_ - s);
        if (packs_in_place(length, readable))
            pack_in_place(w, s, length);
        else
            w[0] = w[1] = w[2] = 0;
    }

    R start_tag()
    {
        ++p_;
        Pos at = here();
        QName q;
        int32_t name, prefix;
        if (scan_name(q, true) == R::fail)
            return R::fail;
        OpenNames::Words written;
        pack_written(q, written);
        if (enter(q, at, name, prefix) == R::fail)
            return R::fail;
        int32_t e = make(FXML_ELEMENT, name, prefix, at);
        if (e < 0)
            return R::fail;
        seen_element_ = true;
        open(e);
        for (;;) {
            skip_space();
            if (p_ == end_)
                return R::eof;
            if (*p_ == '>') {
                ++p_;
                begin_value(e, p_);
                open_names_.push(written);
                return R::done;
            }
            if (*p_ == '/') {
                if (end_ - p_ < 2) {
                    p_ = end_;
                    return R::eof;
                }
                if (p_[1] != '>') {
                    ++p_;
                    Pos gt = here();
                    return fail(gt, "Expected tag delimiter '>' at line %d, col %d\n", gt.line, gt.column);
                }
                p_ += 2;
                close(e);
                return R::done;
            }
            R r = attribute(e, true);
            if (r != R::done)
                return r;
        }
    }

    bool duplicate(int32_t owner, int32_t name, int32_t prefix)
    {
        const fxml_node *nodes = t_->nodes;
        int32_t count = nodes[owner].nattrs;
        if (count >= kLinearAttributes) {
            int seen = attributes_.check_and_add(nodes, owner, name, prefix);
            if (seen >= 0)
                return seen == 1;
        }
        for (int32_t i = owner + 1; i <= owner + count; ++i) {
            if (nodes[i].name == name && nodes[i].prefix == prefix)
                return true;
        }
        return false;
    }

    // p (before end) at an attribute of `owner`, an element or the XML
    // declaration (whose values decode no references).
    R attribute(int32_t owner, bool decode)
    {
        Pos at = here();
        QName q;
        int32_t name, prefix;
        if (scan_name(q, true) == R::fail || enter(q, at, name, prefix) == R::fail)
            return R::fail;
        if (!decode) {
            if (t_->nodes[owner].nattrs == 0 && (name != FXML_ID_VERSION || prefix != 0))
                return fail(at, "XML prolog requires version attribute first line %d, col %d\n", at.line, at.column);
            if (prefix != 0 || name < FXML_ID_VERSION || name > FXML_ID_STANDALONE)
                return fail(at, "Unsupported XML prolog attribute line %d, col %d\n", at.line, at.column);
        }
        if (duplicate(owner, name, prefix))
            return fail(at, "Duplicate attribute line %d, col %d\n", at.line, at.column);
        skip_space();
        if (p_ == end_)
            return R::eof;
        if (*p_ != '=') {
            Pos eq = here();
            return fail(eq, "Expected '=' delimiter instead of '%c' at line %d, col %d\n", *p_, eq.line, eq.column);
        }
        ++p_;
        char quote;
        R r = opening_quote(quote, "Expected attribute value at line %d, col %d\n");
        if (r != R::done)
            return r;
        int32_t a = make(FXML_ATTRIBUTE, name, prefix, at);
        if (a < 0)
            return R::fail;
        fxml_node &o = t_->nodes[owner];
        if (o.nattrs > 0)
            t_->nodes[owner + o.nattrs].next = a;
        ++o.nattrs;
        Pos vat = here();
        begin_value(a, p_);
        r = quoted(quote, decode);
        if (r != R::done)
            return r;
        if (!decode && !declaration_value(t_->nodes[a]))
            return fail(vat, "Invalid XML prolog value line %d, col %d\n", vat.line, vat.column);
        t_->nodes[a].type |= FXML_FLAG_CLOSED;
        return R::done;
    }

    // Whether a pseudo-attribute of the XML declaration has a value of its
    // form: version 1.n, an encoding name, standalone yes or no.
    static bool declaration_value(const fxml_node &a)
    {
        const char *v = a.value;
        auto n = static_cast<size_t>(a.length);
        switch (a.name) {
        case FXML_ID_VERSION:
            if (n < 3 || v[0] != '1' || v[1] != '.')
                return false;
            for (size_t i = 2; i < n; ++i) {
                if (v[i] < '0' || v[i] > '9')
                    return false;
            }
            return true;
        case FXML_ID_ENCODING:
            if (n == 0 || !(ascii_ctype_mask_table[static_cast<unsigned char>(v[0])] & ASCII_CTYPE_ALPHA))
                return false;
            for (size_t i = 1; i < n; ++i) {
                auto c = static_cast<unsigned char>(v[i]);
                if (!(ascii_ctype_mask_table[c] & ASCII_CTYPE_ALNUM) && c != '.' && c != '_' && c != '-')
                    return false;
            }
            return true;
        default:
            return (n == 3 && std::memcmp(v, "yes", 3) == 0) || (n == 2 && std::memcmp(v, "no", 2) == 0);
        }
    }

    R end_tag()
    {
        p_ += 2;
        Pos at = here();
        if (cur_ < 0)
            return fail(at, "Close tag invalid, no open tags, line %d, col %d\n", at.line, at.column);
        QName q;
        if (scan_name(q, true) == R::fail)
            return R::fail;
        const fxml_node &e = t_->nodes[cur_];
        OpenNames::Words written;
        pack_written(q, written);
        const uint64_t *open = open_names_.top();
        bool same = open && written[0] ? std::memcmp(open, written, sizeof written) == 0
                                       : same_name(e.prefix, q.prefix) && same_name(e.name, q.local);
        if (!same) {
            const char *open_prefix = e.prefix ? t_->names[e.prefix - 1].text : "";
            return fail(at, "Tag </%.*s%s%.*s> can't close <%s%s%s>, line %d, col %d\n", q.prefix.length,
                        q.prefix.text ? q.prefix.text : "", q.prefix.length ? ":" : "", q.local.length, q.local.text,
                        open_prefix, e.prefix ? ":" : "", t_->names[e.name - 1].text, at.line, at.column);
        }
        skip_space();
        if (p_ == end_)
            return R::eof;
        if (*p_ != '>') {
            Pos gt = here();
            return fail(gt, "Expected tag delimiter '>' at line %d, col %d\n", gt.line, gt.column);
        }
        ++p_;
        open_names_.pop();
        close(cur_);
        return R::done;
    }

    R instruction()
    {
        p_ += 2;
        Pos at = here();
        QName q;
        if (scan_name(q, false) == R::fail)
            return R::fail;
        // A target is set apart from its text by white space, not "=/>".
        if (p_ < end_ && !is_space(*p_)) {
            Pos d = here();
            return fail(d, "invalid delimiter '%c' after name token, line %d, col %d\n", *p_, d.line, d.column);
        }
        if (reserved_target(q.local))
            return fail(at, "Reserved processing instruction target line %d, col %d\n", at.line, at.column);
        int32_t target = enter(q.local, at, kNoKeyword);
        if (target < 0)
            return R::fail;
        if (target == FXML_ID_XML)
            return declaration(at);
        int32_t i = make(FXML_PI, target, 0, at);
        if (i < 0)
            return R::fail;
        open(i);
        skip_space();
        begin_value(i, p_);
        for (;;) {
            if (copy_value<STOPS_PI>() == R::fail)
                return R::fail;
            if (p_ == end_)
                return R::eof;
            if (end_ - p_ >= 2 && p_[1] == '>') {
                finish_value();
                p_ += 2;
                close(i);
                return R::done;
            }
            *out_++ = *p_++;
        }
    }

    // "xml" in another case: reserved, and no declaration either.
    static bool reserved_target(Span s)
    {
        if (s.length != 3 || std::memcmp(s.text, "xml", 3) == 0)
            return false;
        return (s.text[0] | 0x20) == 'x' && (s.text[1] | 0x20) == 'm' && (s.text[2] | 0x20) == 'l';
    }

    R declaration(Pos at)
    {
        if (cur_ >= 0)
            return fail(at, "Prolog declaration not permitted in content line %d, col %d\n", at.line, at.column);
        int32_t d = make(FXML_PI, FXML_ID_XML, 0, at);
        if (d < 0)
            return R::fail;
        open(d);
        for (;;) {
            skip_space();
            if (p_ == end_)
                return R::eof;
            if (*p_ == '?') {
                if (end_ - p_ < 2) {
                    p_ = end_;
                    return R::eof;
                }
                if (p_[1] == '>') {
                    const fxml_node &decl = t_->nodes[d];
                    if (decl.nattrs == 0 || t_->nodes[d + 1].name != FXML_ID_VERSION || t_->nodes[d + 1].prefix) {
                        Pos end = here();
                        return fail(end, "XML prolog requires version attribute line %d, col %d\n", end.line,
                                    end.column);
                    }
                    p_ += 2;
                    close(d);
                    return R::done;
                }
            }
            R r = attribute(d, false);
            if (r != R::done)
                return r;
        }
    }

    R comment(Pos at)
    {
        p_ += 4;
        int32_t i = make(FXML_COMMENT, 0, 0, at);
        if (i < 0)
            return R::fail;
        open(i);
        begin_value(i, p_);
        for (;;) {
            if (copy_value<STOPS_COMMENT>() == R::fail)
                return R::fail;
            if (p_ == end_)
                return R::eof;
            if (end_ - p_ >= 2 && p_[1] == '-') {
                if (end_ - p_ < 3) {
                    p_ = end_;
                    return R::eof;
                }
                if (p_[2] != '>') {
                    Pos dash = here();
                    return fail(dash, "Comments must not contain -- or end in - line %d, col %d\n", dash.line,
                                dash.column);
                }
                finish_value();
                p_ += 3;
                close(i);
                return R::done;
            }
            *out_++ = *p_++;
        }
    }

    // The keyword of an external identifier, looked at without entering it.
    static int32_t external_id_keyword(Span s)
    {
        if (s.length == 6 && std::memcmp(s.text, "SYSTEM", 6) == 0)
            return FXML_ID_SYSTEM;
        if (s.length == 6 && std::memcmp(s.text, "PUBLIC", 6) == 0)
            return FXML_ID_PUBLIC;
        return 0;
    }

    R doctype()
    {
        p_ += 9;
        skip_space();
        if (p_ == end_)
            return R::eof;
        Pos at = here();
        QName q;
        int32_t name, prefix;
        if (scan_name(q, true) == R::fail || enter(q, at, name, prefix) == R::fail)
            return R::fail;
        int32_t d = make(FXML_DOCTYPE, name, prefix, at);
        if (d < 0)
            return R::fail;
        open(d);
        int32_t previous = 0;
        for (int ids = 0;; ++ids) {
            skip_space();
            if (p_ == end_)
                return R::eof;
            Pos kat = here();
            if (*p_ == '>') {
                if (ids == 0)
                    return fail(kat, "DOCTYPE requires an external ID line %d, col %d\n", kat.line, kat.column);
                ++p_;
                close(d);
                return R::done;
            }
            int32_t keyword = 0;
            if (lex(*p_) & LEX_NAME_START) {
                char *s = p_;
                p_ = skip_name(p_ + 1, end_);
                keyword = external_id_keyword(Span{s, static_cast<int32_t>(p_ - s)});
            }
            // SYSTEM or PUBLIC, or PUBLIC then SYSTEM for its system literal.
            bool in_order = ids == 0 || (ids == 1 && keyword == FXML_ID_SYSTEM && previous == FXML_ID_PUBLIC);
            if (!keyword || !in_order)
                return fail(kat, "Unsupported external ID in DOCTYPE line %d, col %d\n", kat.line, kat.column);
            previous = keyword;
            if (check_delimiter() == R::fail)
                return R::fail;
            char quote;
            R r = opening_quote(quote, "Expected external id argument line %d, col %d\n");
            if (r != R::done)
                return r;
            int32_t x = make(FXML_EXTERNALID, keyword, 0, kat);
            if (x < 0)
                return R::fail;
            open(x);
            if (keyword == FXML_ID_PUBLIC && public_literal(quote) == R::fail)
                return R::fail;
            begin_value(x, p_);
            r = quoted(quote, false);
            if (r != R::done)
                return r;
            close(x);
        }
    }

    // p after the quote that opens a public identifier: refuses a character
    // such identifiers may not hold, before the literal is read.
    R public_literal(char quote)
    {
        static constexpr char kPunct[] = "-'()+,./:=?;!*#@$_%";
        Pos at = here();
        const char *line_start = linestart_;
        for (const char *c = p_; c < end_ && *c != quote; ++c) {
            auto b = static_cast<unsigned char>(*c);
            if (b == '\n' || (b == '\r' && (c + 1 == end_ || c[1] != '\n'))) {
                ++at.line;
                line_start = c + 1;
                continue;
            }
            if (b == ' ' || b == '\r' || (ascii_ctype_mask_table[b] & ASCII_CTYPE_ALNUM) ||
                (b && std::strchr(kPunct, b)))
                continue;
            at.column = static_cast<int32_t>(c - line_start) + 1;
            return fail(at, "Invalid character in public identifier line %d, col %d\n", at.line, at.column);
        }
        return R::done;
    }

    fxml_tree *t_;
    const uint8_t *stops_ = (t_->flags & FXML_CHECK_UTF8) ? kStop.v : kStopAscii.v;
    char *p_;
    const char *begin_;
    char *end_;
    char *out_;
    int32_t line_ = 1;
    const char *linestart_;
    int32_t first_node_;  // the first node this parse makes
    int32_t cur_ = -1;    // innermost open node
    int32_t last_ = -1;   // latest closed child of cur_ (the next node's previous sibling)
    int32_t vnode_ = -1;  // node whose value is being read
    char *vstart_ = nullptr;
    int32_t vremoved_ = 0;
    bool vfree_before_ = false;  // the byte before the current value is free
    int32_t vlast_ = -1;         // last finished value, when the byte before it is free
    bool seen_doctype_ = false;
    bool seen_element_ = false;  // at the top level of this parse
    AttributeSet attributes_;
    OpenNames open_names_;
};

}  // namespace

int parse_in_place(fxml_tree *tree, char *text, size_t length)
{
    if (length > kMaxDocument) {
        set_message(&tree->error, "Document too large\n");
        return -1;
    }
    Parser parser(tree, text, length);
    return parser.run() ? 0 : -1;
}

}  // namespace fxml

using namespace fxml;

extern "C" int fxml_parsedata(fxml_tree *tree, char *data, size_t length, int copy)
{
    if (!data)
        return -1;
    if (length == 0)
        return 0;
    if (!copy)
        return parse_in_place(tree, data, length);
    if (tree->buffer) {
        set_message(&tree->error, "Tree already owns a parsed buffer\n");
        return -1;
    }
    if (length > kMaxDocument)
        return parse_in_place(tree, data, length);  // refuses, with its message
    char *own = static_cast<char *>(vex_alloc(nullptr, length + 1));
    if (!own) {
        set_message(&tree->error, "Out of memory\n");
        return -1;
    }
    std::memcpy(own, data, length);
    own[length] = '\0';
    tree->buffer = own;
    return parse_in_place(tree, own, length);
}
