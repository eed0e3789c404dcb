/*
 * Tests b64_encode and b64_decode against fixed vectors, edge cases of syntax and room, in-place
 * use and long random inputs. Each parameterized suite runs at every code level the processor
 * supports, using b64_level_limit, and puts the limit back afterwards. B64Against runs each call
 * once at the scalar level and once at the level under test, then compares the Outcome records.
 * When VEX_TEST_OPENSSL is defined, OpenSSL's block coder serves as an independent check. The
 * encode, random_bytes and plain_text helpers build inputs and expected texts that the tests
 * share.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "util/b64_simd.h"
#include "vexcore/b64.h"

#ifdef VEX_TEST_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// Pairs a byte string with its Base64 text. Both are NUL-terminated, so empty input can be written
// as "".
struct Vector {
    const char *plain;
    const char *text;
};

// RFC 4648, section 10.
const Vector kRfc4648[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

std::string encode(const std::string &in)
{
    // Leaves slack past the full text plus its terminator. For example, n=2 needs 5 bytes and gets
    // 8, so the helper never fails for lack of room.
    std::vector<char> out(in.size() / 3 * 4 + 8, '#');
    // -2 is never a valid length, so a call that did not set len is easy to spot.
    int len = -2;
    EXPECT_EQ(b64_encode(in.data(), static_cast<int>(in.size()), out.data(), out.size(), &len), 0);
    return std::string(out.data(), static_cast<size_t>(len));
}

std::string random_bytes(size_t n, unsigned seed)
{
    // A fixed seed gives the same bytes on every run, so a failing length can be reproduced.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

// Every case runs at each level of code the processor has (scalar, SSE2,
// AVX2), so each path answers the same cases; a level it lacks is skipped.
class AtEachLevel : public testing::TestWithParam<B64Level> {
protected:
    void SetUp() override
    {
        // This relies on the levels being ordered as numbers, from scalar up to AVX2.
        if (GetParam() > b64_level_supported())
            GTEST_SKIP() << "this processor lacks the level";
        // b64_level_limit returns the level now in force. If that is not the requested one, the
        // case would silently test a different path.
        ASSERT_EQ(b64_level_limit(GetParam()), GetParam());
    }
    // Restores the full level, so a limit set by one case does not carry over into later tests.
    void TearDown() override { b64_level_limit(b64_level_supported()); }
};
class B64Encode : public AtEachLevel {};
class B64Decode : public AtEachLevel {};

// The returned name becomes the suffix of each instantiated test name.
std::string level_name(const testing::TestParamInfo<B64Level> &info)
{
    switch (info.param) {
    case kB64Scalar: return "Scalar";
    case kB64Sse2: return "Sse2";
    case kB64Avx2: return "Avx2";
    }
    return "Unknown";
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Levels, B64Encode, testing::Values(kB64Scalar, kB64Sse2, kB64Avx2), level_name);
INSTANTIATE_TEST_SUITE_P(Levels, B64Decode, testing::Values(kB64Scalar, kB64Sse2, kB64Avx2), level_name);

TEST_P(B64Encode, Rfc4648Vectors)
{
    for (const Vector &v : kRfc4648) {
        SCOPED_TRACE(v.plain);
        char out[16];
        int len = -2;
        // A length of -1 has the encoder measure the terminated input, which these vectors rely
        // on. The 16-byte buffer holds the longest text, 8 characters, plus its terminator.
        EXPECT_EQ(b64_encode(v.plain, -1, out, sizeof out, &len), 0);
        EXPECT_STREQ(out, v.text);
        EXPECT_EQ(len, static_cast<int>(std::strlen(v.text)));
    }
}

TEST_P(B64Decode, Rfc4648Vectors)
{
    for (const Vector &v : kRfc4648) {
        SCOPED_TRACE(v.text);
        char out[16];
        // Filling with '#' means a missing terminator shows up as a mismatch in EXPECT_STREQ.
        std::memset(out, '#', sizeof out);
        int len = -2;
        EXPECT_EQ(b64_decode(v.text, -1, out, sizeof out, &len), 0);
        EXPECT_EQ(len, static_cast<int>(std::strlen(v.plain)));
        EXPECT_STREQ(out, v.plain);  // terminated after the bytes
    }
}

// Both a null output and zero room must fail. They must still report the length the full text
// needs, without its terminator. For example, 300 bytes report 400 characters.
TEST_P(B64Encode, SizingCallReportsTheFullLengthAndFails)
{
    const struct {
        int inlen;
        int full;
    } cases[] = {{0, 0}, {1, 4}, {2, 4}, {3, 4}, {4, 8}, {300, 400}};
    for (auto c : cases) {
        SCOPED_TRACE(c.inlen);
        std::string in(static_cast<size_t>(c.inlen), 'x');
        int len = -2;
        EXPECT_EQ(b64_encode(in.data(), c.inlen, nullptr, 100, &len), -1);
        EXPECT_EQ(len, c.full);
        char out[4] = {'#', '#', '#', '#'};
        len = -2;
        EXPECT_EQ(b64_encode(in.data(), c.inlen, out, 0, &len), -1);
        EXPECT_EQ(len, c.full);
        // A zero room must leave even the first byte unwritten.
        EXPECT_EQ(out[0], '#');
    }
}

// Seven bytes make two whole groups plus one padded group.
TEST_P(B64Encode, ShortOfRoomKeepsWholeGroupsOnly)
{
    // "foobar!" needs 12 characters and a terminator.
    const struct {
        size_t outsize;
        int result;
        const char *text;
    } cases[] = {
        {1, -1, ""},         {4, -1, ""},         {5, -1, "Zm9v"},     {8, -1, "Zm9v"},
        {9, -1, "Zm9vYmFy"}, {12, -1, "Zm9vYmFy"}, {13, 0, "Zm9vYmFyIQ=="},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.outsize);
        char out[32];
        std::memset(out, '#', sizeof out);
        int len = -2;
        EXPECT_EQ(b64_encode("foobar!", 7, out, c.outsize, &len), c.result);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(len, static_cast<int>(std::strlen(c.text)));
        // The byte just past the room given must stay unwritten.
        EXPECT_EQ(out[c.outsize], '#');
    }
}

TEST_P(B64Encode, EmptyInputGivesAnEmptyText)
{
    char out[1] = {'#'};
    int len = -2;
    EXPECT_EQ(b64_encode("", 0, out, sizeof out, &len), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(len, 0);
}

TEST_P(B64Encode, LongInputsMatchTheGroupwiseCoding)
{
    // Lengths around the six-byte steps of the wide path, against an encoding
    // made three bytes at a time from the front.
    for (size_t n = 0; n < 70; ++n) {
        SCOPED_TRACE(n);
        std::string in = random_bytes(n, static_cast<unsigned>(n));
        std::string expect;
        for (size_t i = 0; i < n; i += 3) {
            char group[8];
            // Encodes each three-byte slice on its own. A null length pointer is accepted here.
            ASSERT_EQ(b64_encode(in.data() + i, static_cast<int>(std::min<size_t>(3, n - i)), group, sizeof group,
                                 nullptr),
                      0);
            expect += group;
        }
        EXPECT_EQ(encode(in), expect);
    }
}

TEST_P(B64Encode, InPlaceNeedsRoomForTextAndTerminator)
{
    for (size_t n = 1; n < 70; ++n) {
        SCOPED_TRACE(n);
        const std::string in = random_bytes(n, static_cast<unsigned>(100 + n));
        const std::string expect = encode(in);
        const size_t full = expect.size();

        // Exactly the text length leaves no byte for the terminator.
        std::vector<char> tight(full, '#');
        std::memcpy(tight.data(), in.data(), n);
        int len = -2;
        EXPECT_EQ(b64_encode(tight.data(), static_cast<int>(n), tight.data(), tight.size(), &len), -1);
        EXPECT_EQ(len, static_cast<int>(full));
        // A failed in-place call must leave the input intact, even though it reports the full
        // length.
        EXPECT_EQ(std::string(tight.data(), n), in);  // nothing written

        // One more byte than the text is enough to encode in place.
        std::vector<char> room(full + 1, '#');
        std::memcpy(room.data(), in.data(), n);
        EXPECT_EQ(b64_encode(room.data(), static_cast<int>(n), room.data(), room.size(), &len), 0);
        EXPECT_EQ(len, static_cast<int>(full));
        EXPECT_EQ(std::string(room.data()), expect);
    }
}

namespace {

// One decoding case. outsize is the room passed to b64_decode, and result is the expected return
// value.
struct DecodeCase {
    const char *text;
    int outsize;
    int result;
    const char *plain;  // when result is 0
};

// The cases show which texts decode and which fail. Decoding stops at a pad, or at a non-alphabet
// character in the third or fourth place of a group. It fails on a lone final character or on a
// non-alphabet character in the first two places. The room must hold the bytes plus a terminator.
const DecodeCase kDecodeCases[] = {
    {"Zm9v", 10, 0, "foo"},
    {"Zm8", 10, 0, "fo"},           // pads are optional
    {"Zm8=", 10, 0, "fo"},
    {"Zg", 10, 0, "f"},
    {"Zg=", 10, 0, "f"},
    {"Zg==", 10, 0, "f"},
    {"Zg==Zm9v", 10, 0, "f"},       // everything after a pad is ignored
    {"Zm8=junk!", 10, 0, "fo"},
    {"Zm 9", 10, 0, "f"},           // any non-alphabet third character ends the text
    {"Zm9vYg", 10, 0, "foob"},
    {"", 1, 0, ""},
    {"Z", 10, -1, nullptr},         // a lone character
    {"Zm9vY", 10, -1, nullptr},     // a lone character after whole groups
    {"Zm9v\n", 10, -1, nullptr},    // a trailing line break is one
    {"Zm9v\r\n", 10, -1, nullptr},  // and CR LF starts a group with a non-alphabet character
    {"Zm9v\nYmFy", 10, -1, nullptr},
    {"=m9v", 10, -1, nullptr},
    {"Z=9v", 10, -1, nullptr},
    {"Zm9v YmFy", 10, -1, nullptr},
    {"Z\xC3" "9v", 10, -1, nullptr},
    // room for the bytes and a terminator
    {"", 0, -1, nullptr},
    {"Zg", 1, -1, nullptr},
    {"Zg", 2, 0, "f"},
    {"Zm8", 2, -1, nullptr},
    {"Zm8", 3, 0, "fo"},
    {"Zm9v", 3, -1, nullptr},
    {"Zm9v", 4, 0, "foo"},
    {"Zm9vYmFy", 6, -1, nullptr},
    {"Zm9vYmFy", 7, 0, "foobar"},
};

}  // namespace

TEST_P(B64Decode, CasesOfSyntaxAndRoom)
{
    for (const DecodeCase &c : kDecodeCases) {
        SCOPED_TRACE(std::string(c.text) + " room " + std::to_string(c.outsize));
        char out[32];
        std::memset(out, '#', sizeof out);
        int len = -2;
        EXPECT_EQ(b64_decode(c.text, -1, out, c.outsize, &len), c.result);
        if (c.result == 0) {
            EXPECT_EQ(len, static_cast<int>(std::strlen(c.plain)));
            EXPECT_STREQ(out, c.plain);
        } else {
            EXPECT_EQ(len, -2);  // untouched on failure
        }
        EXPECT_EQ(out[c.outsize], '#');  // never past the room given
    }
}

TEST_P(B64Decode, NegativeRoomIsOnlyForInPlace)
{
    char text[] = "Zm9vYmE=";
    char other[16];
    // A negative room is refused when the output is a different buffer. The length pointer may be
    // null.
    EXPECT_EQ(b64_decode(text, -1, other, -1, nullptr), -1);
    int len = -2;
    // In place, a negative room succeeds. The 8-character text decodes to 5 bytes followed by a
    // terminator.
    EXPECT_EQ(b64_decode(text, -1, text, -1, &len), 0);
    EXPECT_EQ(len, 5);
    EXPECT_STREQ(text, "fooba");
}

TEST_P(B64Decode, InPlaceMatchesOutOfPlace)
{
    for (size_t n = 0; n < 70; ++n) {
        SCOPED_TRACE(n);
        const std::string plain = random_bytes(n, static_cast<unsigned>(200 + n));
        std::string text = encode(plain);
        // The terminator pushed here ends the buffer. The call itself is given the text length
        // explicitly.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        int len = -2;
        // Empty text decoded in place is expected to fail. Every non-empty text is expected to
        // succeed.
        ASSERT_EQ(b64_decode(buf.data(), static_cast<int>(text.size()), buf.data(), -1, &len), n ? 0 : -1);
        if (n) {
            EXPECT_EQ(len, static_cast<int>(n));
            EXPECT_EQ(std::string(buf.data(), n), plain);
            EXPECT_EQ(buf[n], '\0');
        }
    }
}

TEST_P(B64Decode, BadCharacterAnywhereInALongText)
{
    // A long text runs the wide path; a character outside the alphabet at each
    // place of a group must give the same answer as at the start of a text.
    const std::string plain = random_bytes(96, 7);
    // 96 bytes make 32 groups with no pads, long enough to reach the wide path.
    const std::string text = encode(plain);  // 128 characters, no pads
    for (size_t pos = 0; pos < text.size(); ++pos) {
        SCOPED_TRACE(pos);
        std::string bad = text;
        bad[pos] = '\n';
        std::vector<char> out(200, '#');
        int len = -2;
        int rc = b64_decode(bad.data(), static_cast<int>(bad.size()), out.data(), static_cast<int>(out.size()),
                            &len);
        const size_t group = pos / 4, place = pos % 4;
        // A bad character in place 0 or 1 leaves a group of fewer than two characters, which is an
        // error.
        if (place < 2) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(len, -2);
        } else {
            ASSERT_EQ(rc, 0);
            // Places 2 and 3 end the text after one or two bytes of that group. For example, pos
            // 10 is group 2, place 2, so the result is 2*3 + 2 - 1 = 7 bytes.
            const size_t bytes = group * 3 + place - 1;
            EXPECT_EQ(len, static_cast<int>(bytes));
            EXPECT_EQ(std::string(out.data(), bytes), plain.substr(0, bytes));
            EXPECT_EQ(out[bytes], '\0');
        }
    }
}

TEST_P(B64Decode, LongTextNeedsExactlyOneByteMoreThanItsBytes)
{
    // 301 and 302 produce texts that end in pads, and 3 gives a single group.
    for (size_t n : {3u, 6u, 9u, 30u, 300u, 301u, 302u}) {
        SCOPED_TRACE(n);
        const std::string plain = random_bytes(n, static_cast<unsigned>(n));
        const std::string text = encode(plain);
        std::vector<char> out(n + 8, '#');
        int len = -2;
        // Room equal to the byte count leaves no place for the terminator. The call must fail
        // without writing at index n.
        EXPECT_EQ(b64_decode(text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(n), &len), -1);
        EXPECT_EQ(out[n], '#');
        EXPECT_EQ(b64_decode(text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(n + 1), &len),
                  0);
        EXPECT_EQ(len, static_cast<int>(n));
        EXPECT_EQ(std::string(out.data(), n), plain);
        // A successful call writes only n bytes and the terminator.
        EXPECT_EQ(out[n + 1], '#');
    }
}

namespace {

// What one call leaves behind: its result, the length it reported and the
// whole buffer, guard bytes past the room included.
struct Outcome {
    // -2 marks a result or length the call did not set.
    int rc = -2;
    int len = -2;
    std::string buf;
};

Outcome encode_call(const std::string &in, size_t room, bool in_place)
{
    Outcome o;
    // The buffer holds the room and the in-place input, plus 16 guard bytes. Any write past the
    // room shows up when buffers are compared.
    o.buf.assign(std::max(room, in.size()) + 16, '#');
    const char *src = in.data();
    if (in_place) {
        // In place, the input starts at the same address as the output.
        std::memcpy(o.buf.data(), in.data(), in.size());
        src = o.buf.data();
    }
    o.rc = b64_encode(src, static_cast<int>(in.size()), o.buf.data(), room, &o.len);
    return o;
}

// room -1 decodes in place.
Outcome decode_call(const std::string &text, int room)
{
    Outcome o;
    // A negative room counts as 0 for sizing. The text itself still has to fit when it is copied
    // in for in-place use.
    o.buf.assign(std::max<size_t>(room < 0 ? 0 : static_cast<size_t>(room), text.size()) + 16, '#');
    const char *src = text.data();
    if (room < 0) {
        std::memcpy(o.buf.data(), text.data(), text.size());
        src = o.buf.data();
    }
    o.rc = b64_decode(src, static_cast<int>(text.size()), o.buf.data(), room, &o.len);
    return o;
}

std::string plain_text(const std::string &in)
{
    // Sized for the full text plus its terminator. For example, n=1 gives 0 + 5 bytes.
    std::vector<char> out(in.size() / 3 * 4 + 5);
    int len = 0;
    EXPECT_EQ(b64_encode(in.data(), static_cast<int>(in.size()), out.data(), out.size(), &len), 0);
    return std::string(out.data(), static_cast<size_t>(len));
}

}  // namespace

// An encoding leaves the same bytes at every level, failures included (whole
// groups, terminated). A failed decoding may leave part of its bytes, so only
// the result and what lies past the room must agree; a successful one leaves
// the same bytes everywhere.
class B64Against : public AtEachLevel {
protected:
    // Runs one call with the level limited to scalar, then puts the parameter's level back for the
    // call under test.
    Outcome scalar(Outcome (*call)(const std::string &, size_t, bool), const std::string &in, size_t room,
                   bool in_place)
    {
        b64_level_limit(kB64Scalar);
        Outcome o = call(in, room, in_place);
        b64_level_limit(GetParam());
        return o;
    }
    void expect_encode_as_scalar(const std::string &in, size_t room, bool in_place)
    {
        SCOPED_TRACE("encode " + std::to_string(in.size()) + " bytes, room " + std::to_string(room) +
                     (in_place ? " in place" : ""));
        // The scalar result is taken first and serves as the expected one.
        const Outcome want = scalar(encode_call, in, room, in_place);
        const Outcome got = encode_call(in, room, in_place);
        EXPECT_EQ(got.rc, want.rc);
        EXPECT_EQ(got.len, want.len);
        EXPECT_EQ(got.buf, want.buf);
    }
    void expect_decode_as_scalar(const std::string &text, int room)
    {
        SCOPED_TRACE("decode \"" + text.substr(0, 64) + "...\" (" + std::to_string(text.size()) + "), room " +
                     std::to_string(room));
        // This is done inline because decode_call's signature does not fit scalar().
        b64_level_limit(kB64Scalar);
        const Outcome want = decode_call(text, room);
        b64_level_limit(GetParam());
        const Outcome got = decode_call(text, room);
        EXPECT_EQ(got.rc, want.rc);
        EXPECT_EQ(got.len, want.len);
        if (want.rc == 0) {
            EXPECT_EQ(got.buf, want.buf);
        } else if (room >= 0) {
            EXPECT_EQ(got.buf.substr(static_cast<size_t>(room)), want.buf.substr(static_cast<size_t>(room)));
        }
    }
};
// Scalar is left out because it would only be compared with itself.
INSTANTIATE_TEST_SUITE_P(Levels, B64Against, testing::Values(kB64Sse2, kB64Avx2), level_name);

TEST_P(B64Against, EveryLengthTo300AsTheScalarCode)
{
    for (size_t n = 0; n <= 300; ++n) {
        const std::string in = random_bytes(n, static_cast<unsigned>(1000 + n));
        // Full text length without the terminator. For example, n=4 gives (6/3)*4 = 8.
        const size_t full = (n + 2) / 3 * 4;
        for (bool in_place : {false, true})
            for (size_t room : {full + 1, full, full > 3 ? full - 3 : 1, full / 2 + 1, size_t{1}, full + 40})
                expect_encode_as_scalar(in, room, in_place);

        const std::string text = plain_text(in);
        std::string unpadded = text;
        while (!unpadded.empty() && unpadded.back() == '=')
            unpadded.pop_back();
        const int bytes = static_cast<int>(n);
        // The variants are padded, unpadded, a trailing line break, a lone extra character, and a
        // pad followed by junk.
        for (const std::string &t : {text, unpadded, text + "\n", text + "A", text + "=junk"})
            for (int room : {bytes + 1, bytes, bytes / 2, bytes + 40, -1})
                expect_decode_as_scalar(t, room);
    }
}

TEST_P(B64Against, RandomTextsAsTheScalarCode)
{
    // Valid texts spoilt once: a stray byte (pads, line ends, characters of
    // other Base64 alphabets, NUL, bytes above 0x7F), a cut, or a random byte
    // anywhere, and random room.
    const char strays[] = {'=', '\n', '\r', ' ', '\t', '-', '_', '.', ':', '\0', '\x80', '\xFF', '@', '[', '`', '{'};
    // A fixed seed makes the 3000 rounds repeatable.
    std::mt19937 rng(26);
    for (int i = 0; i < 3000; ++i) {
        const size_t n = rng() % 1500;
        const std::string in = random_bytes(n, rng());
        const size_t full = (n + 2) / 3 * 4;
        // The room ranges from 1 to full+3, and half of the calls are in place.
        expect_encode_as_scalar(in, rng() % (full + 3) + 1, rng() % 2 == 0);

        std::string text = plain_text(in);
        // For empty text, at is 0, which every case below handles.
        const size_t at = text.empty() ? 0 : rng() % text.size();
        switch (rng() % 4) {
        case 0: break;
        case 1: text.insert(at, 1, strays[rng() % sizeof strays]); break;
        case 2: text.resize(at); break;
        case 3:
            if (!text.empty())
                text[at] = static_cast<char>(rng());
            break;
        }
        const int bytes = static_cast<int>(n);
        // Random room ranges from 0 to bytes+2.
        expect_decode_as_scalar(text, static_cast<int>(rng() % static_cast<unsigned>(bytes + 3)));
        expect_decode_as_scalar(text, bytes + 1);
        expect_decode_as_scalar(text, -1);
    }
}

#ifdef VEX_TEST_OPENSSL
namespace {

std::string openssl_encode(const std::string &in)
{
    // EVP_EncodeBlock writes a NUL after the text and returns the length without it, hence the
    // extra byte.
    std::vector<unsigned char> out((in.size() + 2) / 3 * 4 + 1);
    int len = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(in.data()),
                              static_cast<int>(in.size()));
    return std::string(reinterpret_cast<char *>(out.data()), static_cast<size_t>(len));
}

}  // namespace

class B64Paths : public AtEachLevel {};
INSTANTIATE_TEST_SUITE_P(Levels, B64Paths, testing::Values(kB64Scalar, kB64Sse2, kB64Avx2), level_name);

// OpenSSL's block coder as the second opinion, for lengths 0-300 and random
// longer ones: the same text, and each side decodes the other's text to the
// bytes (OpenSSL's decoder counts pads as zero bytes, cut here).
TEST_P(B64Paths, AgreeWithOpenSsl)
{
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n)
        lengths.push_back(n);
    std::mt19937 rng(4648);
    for (int i = 0; i < 100; ++i)
        lengths.push_back(rng() % 20000);
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        const std::string in = random_bytes(n, static_cast<unsigned>(n * 7 + 3));
        const std::string text = plain_text(in);
        // The checks below assume this text is right, so a mismatch stops the case.
        ASSERT_EQ(text, openssl_encode(in));

        // EVP_DecodeBlock writes three bytes for every group, pads included.
        std::vector<unsigned char> peer(text.size() / 4 * 3 + 1);
        const int peer_len = EVP_DecodeBlock(peer.data(), reinterpret_cast<const unsigned char *>(text.data()),
                                             static_cast<int>(text.size()));
        // Pads decode as extra zero bytes, so the length can only be at least n.
        ASSERT_GE(peer_len, static_cast<int>(n));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(peer.data()), n), in);

        // Room n+1 is the least a successful decode needs.
        const Outcome ours = decode_call(text, static_cast<int>(n + 1));
        ASSERT_EQ(ours.rc, 0);
        EXPECT_EQ(ours.len, static_cast<int>(n));
        EXPECT_EQ(ours.buf.substr(0, n), in);
    }
}
#endif
