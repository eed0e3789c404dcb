// Results and entries: decoding a SearchResultEntry into one compact
// allocation, merging sub-search results, and the read-only accessors.
#include <cstddef>
#include <cstring>

#include "lpool_internal.h"
#include "vexcore/ascii.h"
#include "vexcore/ldapasn.h"

namespace {

// Bytes of a result up to its embedded first entry. A result made by lpool_result_new_code is only
// this long, so its first entry must never be touched while nentries is 0.
constexpr size_t result_head = offsetof(lpool_result, first);

// Size of one entry block: the header, then `slots` pointers, then as many 32-bit lengths, then
// the text. Each attribute takes one slot for its name, one per value and one null slot ending it,
// so cn with values a and bc takes 4 slots.
size_t entry_bytes(int32_t slots, uint32_t textsize)
{
    return sizeof(lpool_entry) + static_cast<size_t>(slots) * (sizeof(char *) + sizeof(uint32_t)) + textsize;
}

size_t entry_size(const lpool_entry *e)
{
    // Rebuilds the block size from the counts an entry keeps. The text holds the DN and its NUL,
    // charsize bytes of names and values, and one NUL per name and value: for DN o=x and cn with a
    // and bc that is 3+1+5+3 = 12 bytes.
    int32_t slots = e->numattr * 2 + e->numval;
    return entry_bytes(slots, static_cast<uint32_t>(e->dnlen) + 1 + e->charsize +
                                  static_cast<uint32_t>(e->numattr + e->numval));
}

// Points the entry's arrays and text at the storage behind its header.
void lay_out(lpool_entry *e, int32_t slots)
{
    // The regions follow in falling alignment (pointers, then 32-bit lengths, then chars), so each
    // begins suitably aligned behind the header.
    e->attrval = reinterpret_cast<char **>(e + 1);
    e->attrlen = reinterpret_cast<uint32_t *>(e->attrval + slots);
    e->dn = reinterpret_cast<char *>(e->attrlen + slots);
}

// Accepts either an entry or a result, told apart by the first four bytes read as a magic; memcpy
// reads them without assuming the type. A result yields its embedded first entry, or null when it
// has none.
const lpool_entry *as_entry(const void *p)
{
    if (!p)
        return nullptr;
    uint32_t magic;
    std::memcpy(&magic, p, sizeof magic);
    if (magic == LPOOL_ENTRY_MAGIC)
        return static_cast<const lpool_entry *>(p);
    if (magic == LPOOL_RESULT_MAGIC) {
        auto *r = static_cast<const lpool_result *>(p);
        return r->nentries > 0 ? &r->first : nullptr;
    }
    return nullptr;
}

const lpool_result *as_result(const void *p)
{
    if (!p)
        return nullptr;
    uint32_t magic;
    std::memcpy(&magic, p, sizeof magic);
    return magic == LPOOL_RESULT_MAGIC ? static_cast<const lpool_result *>(p) : nullptr;
}

// Case-insensitive ASCII comparison of a counted name with a NUL-terminated one; the lengths must
// match first.
bool names_equal(const char *a, uint32_t alen, const char *b)
{
    size_t blen = std::strlen(b);
    if (alen != blen)
        return false;
    for (size_t i = 0; i < blen; ++i)
        if (ascii_convert_to_lowercase[static_cast<unsigned char>(a[i])] !=
            ascii_convert_to_lowercase[static_cast<unsigned char>(b[i])])
            return false;
    return true;
}

// The slot of attribute `index` (from 1) in attrval, or -1.
int attr_slot(const lpool_entry *e, int index)
{
    // Index 0 stands for the only attribute and fails when there are several.
    if (index == 0 && e->numattr == 1)
        index = 1;
    if (index < 1 || index > e->numattr)
        return -1;
    int slot = 0;
    // Skips each earlier attribute: its name, its values up to the null slot, then that slot. With
    // cn(a,b) and sn(x) the slots are cn a b null sn x null, so index 2 gives slot 4.
    for (int k = 1; k < index; ++k) {
        ++slot;  // the name
        while (e->attrval[slot])
            ++slot;
        ++slot;  // the null
    }
    return slot;
}

// The copying rule of every copy accessor: clears the outputs first, copies
// what fits, and reports a cut copy.
bool copy_out(const char *text, uint32_t len, char *buf, size_t size, int *length)
{
    if (length)
        *length = 0;
    if (!buf || size == 0)
        return false;
    buf[0] = '\0';
    // One byte is kept for the NUL: len 5 into size 4 copies 3 bytes, sets *length to 3 and
    // returns false.
    bool fits = len < size;
    size_t n = fits ? len : size - 1;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    if (length)
        *length = static_cast<int>(n);
    return fits;
}

// What the first pass learns, so the second pass can allocate exactly and walk the same attributes
// again from attrs.
struct Measure {
    const unsigned char *dn = nullptr;
    uint32_t dnlen = 0;
    int32_t numattr = 0;
    int32_t numval = 0;
    uint32_t charsize = 0;
    ldapasn_ctx attrs{};  // the reader at the first attribute
};

int measure_entry(ldapasn_ctx *ctx, Measure &m, int *err)
{
    // The reader's calls are not checked one by one; their failures collect in *err, which is
    // tested after each attribute.
    ldapasn_TLV(ctx, 0x04, nullptr, &m.dnlen, &m.dn, err);
    ldapasn_TLV(ctx, 0x30, nullptr, nullptr, nullptr, err);
    m.attrs = *ctx;
    // 64-bit so lengths summed over many attributes cannot wrap before the cap is checked.
    uint64_t chars = 0;
    while (ldapasn_TLavail(ctx, err)) {
        uint32_t len = 0, total = 0;
        ldapasn_TLV(ctx, 0x30, nullptr, nullptr, nullptr, err);
        ldapasn_TLV(ctx, 0x04, nullptr, &len, nullptr, err);
        ldapasn_TLV(ctx, 0x31, nullptr, nullptr, nullptr, err);
        // Counts the values in the SET and their total bytes; the two uplevel calls then leave the
        // SET and the attribute's SEQUENCE.
        int n = ldapasn_TLcount(ctx, &total, 1, err);
        ldapasn_uplevel(ctx, err);
        ldapasn_uplevel(ctx, err);
        if (*err || n < 0)
            return *err ? *err : n;
        chars += static_cast<uint64_t>(len) + total;
        ++m.numattr;
        m.numval += n;
        // The counts must stay within what one entry can describe.
        if (chars > LPOOL_MAX_MESSAGE)
            return *err = -1;
    }
    m.charsize = static_cast<uint32_t>(chars);
    return *err;
}

// Second pass: names and values copied behind the arrays, each terminated.
int fill_entry(lpool_entry *e, const Measure &m, int *err)
{
    char *dst = e->dn;
    std::memcpy(dst, m.dn, m.dnlen);
    dst += m.dnlen;
    *dst++ = '\0';
    // Walks a copy of the measured reader, so the caller's ctx is not moved a second time.
    ldapasn_ctx ctx = m.attrs;
    int32_t slot = 0;
    const int32_t slots = m.numattr * 2 + m.numval;
    for (int32_t a = 0; a < m.numattr; ++a) {
        uint32_t len = 0;
        const unsigned char *p = nullptr;
        ldapasn_TLV(&ctx, 0x30, nullptr, nullptr, nullptr, err);
        ldapasn_TLV(&ctx, 0x04, nullptr, &len, &p, err);
        ldapasn_TLV(&ctx, 0x31, nullptr, nullptr, nullptr, err);
        // Every write is checked against the measured slot count, so a message that reads
        // differently the second time cannot write past the block.
        if (*err || slot >= slots)
            return -1;
        e->attrval[slot] = dst;
        e->attrlen[slot++] = len;
        std::memcpy(dst, p, len);
        dst += len;
        *dst++ = '\0';
        while (ldapasn_TLavail(&ctx, err)) {
            int tag = 0;
            ldapasn_TLV(&ctx, 0, &tag, &len, &p, err);
            // A constructed value would have been entered, not stepped over.
            if (*err || (tag & 0x20) || slot >= slots)
                return -1;
            e->attrval[slot] = dst;
            e->attrlen[slot++] = len;
            std::memcpy(dst, p, len);
            dst += len;
            *dst++ = '\0';
        }
        ldapasn_uplevel(&ctx, err);
        ldapasn_uplevel(&ctx, err);
        if (*err || slot >= slots)
            return -1;
        e->attrval[slot] = nullptr;
        e->attrlen[slot++] = 0;
    }
    size_t text = static_cast<size_t>(dst - e->dn);
    // Both passes must agree exactly on slot count and text bytes, or the entry is refused.
    if (slot != slots || text != m.dnlen + 1 + m.charsize + static_cast<uint32_t>(m.numattr + m.numval))
        return -1;
    return 0;
}

bool same_dn(const lpool_entry *a, const lpool_entry *b)
{
    if (a->dnlen != b->dnlen)
        return false;
    for (int32_t i = 0; i < a->dnlen; ++i)
        if (ascii_convert_to_lowercase[static_cast<unsigned char>(a->dn[i])] !=
            ascii_convert_to_lowercase[static_cast<unsigned char>(b->dn[i])])
            return false;
    return true;
}

// Takes out of `r` the entries from `from` on whose DN an earlier entry
// already has: references that overlap, or lead back to the same server,
// reach an entry twice, and a caller counting entries (one user per
// certificate) must see it once. Every entry from `from` on is a block of
// its own in the result's context.
void drop_repeated_entries(lpool_result *r, lpool_entry *before_from)
{
    lpool_entry *prev = before_from;
    while (lpool_entry *e = prev->next) {
        bool repeated = false;
        // Compares with every entry before e, kept ones from this pass included, so a DN reached
        // three times keeps only its first occurrence.
        for (lpool_entry *seen = &r->first; seen != e && !repeated; seen = seen->next)
            repeated = same_dn(seen, e);
        if (!repeated) {
            prev = e;
            continue;
        }
        // prev stays where it is after an unlink, so the entry that now follows it is examined
        // next.
        prev->next = e->next;
        if (r->last == e)
            r->last = prev;
        r->nentries -= 1;
        r->nattrs -= e->numattr;
        r->nvals -= e->numval;
        // The magic is cleared before freeing, so the block no longer passes the magic checks.
        e->magic = 0;
        vex_free(r->mem, e);
    }
}

void free_entry_chain(memcx *mem, lpool_entry *e)
{
    // Only entries linked after a result's embedded first entry come here; each is a block of its
    // own.
    while (e) {
        lpool_entry *next = e->next;
        e->magic = 0;
        vex_free(mem, e);
        e = next;
    }
}

}  // namespace

lpool_result *lpool_result_new_code(memcx *mem, int code)
{
    // Only the header is allocated: a bare result carries a code and no entries.
    auto *r = static_cast<lpool_result *>(vex_alloc(mem, result_head));
    if (!r)
        return nullptr;
    std::memset(static_cast<void *>(r), 0, result_head);
    // The atomic is constructed in raw memory here; lpool_result_release destroys it explicitly
    // before freeing.
    new (&r->refcount) std::atomic<int32_t>(1);
    r->magic = LPOOL_RESULT_MAGIC;
    r->code = code;
    r->mem = vex_memcx_or_default(mem);
    return r;
}

int lpool_entry_decode(lpool_action *act, ldapasn_ctx *ctx, int *err)
{
    // Decodes in two passes, measure then fill, into one block sized exactly. The first entry
    // lives inside the result's own allocation; later entries are separate blocks in r->mem
    // appended at r->last.
    Measure m;
    if (measure_entry(ctx, m, err))
        return *err ? *err : -1;
    const int32_t slots = m.numattr * 2 + m.numval;
    const uint32_t textsize = m.dnlen + 1 + m.charsize + static_cast<uint32_t>(m.numattr + m.numval);
    // A cacheable result must outlive the caller's context.
    memcx *mem = act->sconf.cache ? act->ppool->mem : vex_memcx_or_default(act->mem);
    lpool_result *r = *act->result;
    lpool_entry *e = nullptr;
    bool first = r == nullptr;
    if (first) {
        r = static_cast<lpool_result *>(vex_alloc(mem, result_head + entry_bytes(slots, textsize)));
        if (!r)
            return LPOOL_ENOMEM;
        std::memset(static_cast<void *>(r), 0, result_head);
        new (&r->refcount) std::atomic<int32_t>(1);
        r->magic = LPOOL_RESULT_MAGIC;
        r->mem = mem;
        e = &r->first;
    } else {
        e = static_cast<lpool_entry *>(vex_alloc(r->mem, entry_bytes(slots, textsize)));
        if (!e)
            return LPOOL_ENOMEM;
    }
    std::memset(static_cast<void *>(e), 0, sizeof *e);
    e->dnlen = static_cast<int32_t>(m.dnlen);
    e->numattr = m.numattr;
    e->numval = m.numval;
    e->charsize = m.charsize;
    lay_out(e, slots);
    if (fill_entry(e, m, err) != 0) {
        // The two passes disagree: the message is malformed, not our state.
        if (first)
            vex_free(mem, r);
        else
            vex_free(r->mem, e);
        return *err ? *err : -1;
    }
    e->magic = LPOOL_ENTRY_MAGIC;
    // The result is published to *act->result only after a successful fill, so a malformed first
    // entry leaves it null and nothing is half built.
    if (first) {
        *act->result = r;
    } else {
        r->last->next = e;
    }
    r->last = e;
    r->nentries += 1;
    r->nattrs += e->numattr;
    r->nvals += e->numval;
    return 0;
}

void lpool_result_merge(lpool_result **into, lpool_result *extra)
{
    // Cases: nothing yet in into takes extra whole; an extra without entries is dropped and into
    // keeps its code; an into without entries is replaced by extra.
    if (!extra)
        return;
    if (!*into) {
        *into = extra;
        return;
    }
    if (extra->nentries == 0) {
        lpool_result_release(nullptr, extra);
        return;
    }
    lpool_result *r = *into;
    if (r->nentries == 0) {
        // A bare result carries no entries to keep: the sub-search's take its place.
        lpool_result_release(nullptr, r);
        *into = extra;
        return;
    }
    // The rest of extra's chain is relinked, not copied, so it must belong to r's context; and
    // extra must be unshared and unkeyed since it is taken apart here.
    LPOOL_ASSERT(r->mem == extra->mem, "(*outres)->memcx == extra->memcx");
    LPOOL_ASSERT(extra->refcount.load() == 1, "extra->refcount == 1");
    LPOOL_ASSERT(extra->key == nullptr, "extra->key == (char *)0");
    // extra's first entry is embedded in extra's own block, which is about to be freed, so it is
    // copied into a block of its own.
    size_t bytes = entry_size(&extra->first);
    auto *copy = static_cast<lpool_entry *>(vex_alloc(r->mem, bytes));
    if (!copy) {
        // What the sub-search found would be lost: the search answers 90
        // (no result) rather than passing for complete.
        lpool_result_release(nullptr, extra);
        lpool_result_release(nullptr, r);
        *into = nullptr;
        return;
    }
    std::memcpy(static_cast<void *>(copy), &extra->first, bytes);
    int32_t slots = copy->numattr * 2 + copy->numval;
    // After memcpy the copy's name and value pointers still point into extra's block; lay_out
    // resets the array pointers, and shift moves each non-null slot by the distance between the
    // two blocks.
    ptrdiff_t shift = reinterpret_cast<char *>(copy) - reinterpret_cast<char *>(&extra->first);
    lay_out(copy, slots);
    for (int32_t i = 0; i < slots; ++i)
        if (copy->attrval[i])
            copy->attrval[i] += shift;
    lpool_entry *before = r->last;
    // The copy's next still points at extra's second entry, so the rest of extra's chain hangs on
    // unchanged behind it.
    r->last->next = copy;
    r->last = extra->nentries == 1 ? copy : extra->last;
    r->nentries += extra->nentries;
    r->nattrs += extra->nattrs;
    r->nvals += extra->nvals;
    // Detaches the chain and sets nentries to 1, so the release below frees only extra's own block
    // and clears its first entry's magic.
    extra->first.next = nullptr;
    extra->nentries = 1;
    lpool_result_release(nullptr, extra);
    // Only the entries just appended, after before, are checked for repeats against everything
    // ahead of them.
    drop_repeated_entries(r, before);
}

extern "C" VEXCORE_API int lpool_result_info(const lpool_result *result, const char **text, lpool_entry **first,
                                             int *nentries, int *nattrs, int *nvals)
{
    const lpool_result *r = as_result(result);
    if (!r) {
        // A null result is reported as LPOOL_ENOMEM, any other pointer without the result magic as
        // LPOOL_EPARAM; every output is cleared either way.
        int code = result ? LPOOL_EPARAM : LPOOL_ENOMEM;
        if (text)
            *text = lpool_errstr(nullptr, code);
        if (first)
            *first = nullptr;
        if (nentries)
            *nentries = 0;
        if (nattrs)
            *nattrs = 0;
        if (nvals)
            *nvals = 0;
        return code;
    }
    if (nentries)
        *nentries = r->nentries;
    if (nattrs)
        *nattrs = r->nattrs;
    if (nvals)
        *nvals = r->nvals;
    // A result without entries returns its stored code and that code's text; one with entries
    // returns 0.
    if (r->nentries == 0) {
        if (first)
            *first = nullptr;
        if (text)
            *text = lpool_errstr(nullptr, r->code);
        return r->code;
    }
    if (first)
        *first = const_cast<lpool_entry *>(&r->first);
    return 0;
}

extern "C" VEXCORE_API void lpool_result_addref(lpool_ctx *, lpool_result *result)
{
    LPOOL_ASSERT(result != nullptr, "result != (lpool_result *)0");
    // Relaxed suffices for an increment made by a holder that already has a reference.
    int32_t before = result->refcount.fetch_add(1, std::memory_order_relaxed);
    LPOOL_ASSERT(before > 0, "result->refcount > 0");
}

extern "C" VEXCORE_API void lpool_result_release(lpool_ctx *, lpool_result *result)
{
    if (!result)
        return;
    // acq_rel so the holder dropping the last reference sees every earlier write before it frees.
    int32_t before = result->refcount.fetch_sub(1, std::memory_order_acq_rel);
    LPOOL_ASSERT(before > 0, "result->refcount > 0");
    if (before != 1)
        return;
    memcx *mem = result->mem;
    // The first entry is embedded and goes with the result's block; only the chain behind it is
    // freed separately.
    if (result->nentries > 0) {
        free_entry_chain(mem, result->first.next);
        result->first.magic = 0;
    }
    vex_free(mem, result->key);
    result->magic = 0;
    result->refcount.~atomic();
    vex_free(mem, result);
}

extern "C" VEXCORE_API lpool_entry *lpool_first_entry(const lpool_result *result)
{
    const lpool_result *r = as_result(result);
    return r && r->nentries > 0 ? const_cast<lpool_entry *>(&r->first) : nullptr;
}

extern "C" VEXCORE_API lpool_entry *lpool_next_entry(const lpool_entry *entry)
{
    // Given a result, this returns its second entry, since as_entry maps a result to its first.
    const lpool_entry *e = as_entry(entry);
    return e ? e->next : nullptr;
}

extern "C" VEXCORE_API int lpool_entry_info(const void *entry, const char **dn, int *dnlen, int *numattr,
                                            int *numval, int *charsize)
{
    // A result is accepted too and stands for its first entry; without an entry every output is
    // cleared and -1 returned.
    const lpool_entry *e = as_entry(entry);
    if (dn)
        *dn = e ? e->dn : nullptr;
    if (dnlen)
        *dnlen = e ? e->dnlen : 0;
    if (numattr)
        *numattr = e ? e->numattr : 0;
    if (numval)
        *numval = e ? e->numval : 0;
    if (charsize)
        *charsize = e ? static_cast<int>(e->charsize) : 0;
    return e ? 0 : -1;
}

extern "C" VEXCORE_API int lpool_attr_info(const void *entry, int index, const char **name, int *namelen,
                                           const char *const **values, const uint32_t **lengths)
{
    const lpool_entry *e = as_entry(entry);
    int slot = e ? attr_slot(e, index) : -1;
    if (name)
        *name = slot >= 0 ? e->attrval[slot] : nullptr;
    if (namelen)
        *namelen = slot >= 0 ? static_cast<int>(e->attrlen[slot]) : 0;
    // Values start in the slot after the name and end at a null pointer; lengths run parallel to
    // them.
    if (values)
        *values = slot >= 0 ? e->attrval + slot + 1 : nullptr;
    if (lengths)
        *lengths = slot >= 0 ? e->attrlen + slot + 1 : nullptr;
    return slot >= 0 ? 0 : -1;
}

extern "C" VEXCORE_API int lpool_find_attr(const void *entry, const char *name, const char *const **values,
                                           const uint32_t **lengths)
{
    const lpool_entry *e = as_entry(entry);
    int slot = -1;
    if (e && name) {
        int s = 0;
        // The first attribute whose name matches case-insensitively wins; the skip follows the
        // same slot walk as attr_slot.
        for (int32_t a = 0; a < e->numattr; ++a) {
            if (names_equal(e->attrval[s], e->attrlen[s], name)) {
                slot = s;
                break;
            }
            ++s;
            while (e->attrval[s])
                ++s;
            ++s;
        }
    }
    if (values)
        *values = slot >= 0 ? e->attrval + slot + 1 : nullptr;
    if (lengths)
        *lengths = slot >= 0 ? e->attrlen + slot + 1 : nullptr;
    return slot >= 0 ? 0 : -1;
}

extern "C" VEXCORE_API int lpool_copy_dn(const lpool_entry *entry, char *buf, size_t size, int *length)
{
    if (length)
        *length = 0;
    if (buf && size > 0)
        buf[0] = '\0';
    // Unlike the pointer accessors, only an entry passes here, not a result. A cut copy also
    // returns -1.
    if (!entry || entry->magic != LPOOL_ENTRY_MAGIC)
        return -1;
    return copy_out(entry->dn, static_cast<uint32_t>(entry->dnlen), buf, size, length) ? 0 : -1;
}

extern "C" VEXCORE_API int lpool_copy_attrname(const lpool_entry *entry, int index, char *buf, size_t size,
                                               int *length)
{
    if (length)
        *length = 0;
    if (buf && size > 0)
        buf[0] = '\0';
    if (!entry || entry->magic != LPOOL_ENTRY_MAGIC)
        return -1;
    int slot = attr_slot(entry, index);
    if (slot < 0)
        return -1;
    return copy_out(entry->attrval[slot], entry->attrlen[slot], buf, size, length) ? 0 : -1;
}

extern "C" VEXCORE_API int lpool_copy_value(const void *entry, const char *name, int index, char *buf, size_t size,
                                            int *length)
{
    if (length)
        *length = 0;
    if (buf && size > 0)
        buf[0] = '\0';
    const lpool_entry *e = as_entry(entry);
    if (!e || !name || !buf || size == 0)
        return LPOOL_EPARAM;
    const char *const *values = nullptr;
    const uint32_t *lengths = nullptr;
    // 16 when the entry has no such attribute, 19 when index selects no value.
    if (lpool_find_attr(e, name, &values, &lengths) != 0)
        return 16;
    int count = 0;
    while (values[count])
        ++count;
    // Index 0 means the only value: with values a, b and c, index 0 gives 19 and index 2 copies b.
    // A cut copy returns LPOOL_ETOOLONG.
    if (count == 0 || index < 0 || (index == 0 && count > 1) || index > count)
        return 19;
    int i = index == 0 ? 0 : index - 1;
    return copy_out(values[i], lengths[i], buf, size, length) ? 0 : LPOOL_ETOOLONG;
}

extern "C" VEXCORE_API int lpool_is_entry(const void *p)
{
    // Only the magic is checked, so a result pointer is not an entry here.
    if (!p)
        return 0;
    uint32_t magic;
    std::memcpy(&magic, p, sizeof magic);
    return magic == LPOOL_ENTRY_MAGIC;
}

extern "C" VEXCORE_API int lpool_is_result(const void *p) { return as_result(p) != nullptr; }
