/*
 * Takes one LDAP message, as raw bytes from a file or as hex text from standard input, and prints
 * the library's BER dump of it to standard output. The same bytes are then walked again with the
 * BER reader, whose verdict alone sets the exit status. The dump is written first, so a malformed
 * message still shows as far as it reads.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "commands.h"
#include "session.h"
#include "vexcore/ascii.h"
#include "vexcore/ldapasn.h"

namespace vexdir {

namespace {

// The dump's lines go to standard output here: they are what was asked for.
void to_stdout(logcx *, int, const char *format, va_list args)
{
    std::vfprintf(stdout, format, args);
}

int hex_value(char c)
{
    // Table values of 16 and above mark a character that is not a hex digit.
    unsigned char v = ascii_decode_base_table[static_cast<unsigned char>(c)];
    return v < 16 ? v : -1;
}

// Hex digits in pairs, white space anywhere between pairs. "" or why not.
std::string from_hex(const std::string &text, std::string *bytes)
{
    int high = -1;
    size_t line = 1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            line += c == '\n';
            if (high >= 0)
                return "odd hex digit before a blank on line " + std::to_string(line);
            continue;
        }
        int v = hex_value(c);
        if (v < 0)
            return std::string("'") + c + "' is not a hex digit (line " + std::to_string(line) + ")";
        // A pair's first digit waits in high, which is -1 between pairs.
        if (high < 0) {
            high = v;
        } else {
            // For example, "4f" gives 4 << 4 | 15, the byte 79.
            bytes->push_back(static_cast<char>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0)
        return "odd number of hex digits";
    return "";
}

// Walks every element with the BER reader: "" when the whole message
// reads, else the reader's reason. The dump shows where; this decides the
// exit status.
std::string ber_fault(ldapasn_ctx *ctx, int *err)
{
    while (ldapasn_TLavail(ctx, err)) {
        int tag = 0;
        if (ldapasn_TLpeek(ctx, 0, &tag, nullptr, nullptr, err) != 0)
            break;
        if (ldapasn_TLV(ctx, 0, nullptr, nullptr, nullptr, err) != 0)
            break;
        // Bit 0x20 of a BER identifier marks a constructed element: read its contents one level
        // down, then climb back up unless that failed.
        if (tag & 0x20) {
            ber_fault(ctx, err);
            if (*err == 0)
                ldapasn_uplevel(ctx, err);
        }
        if (*err)
            break;
    }
    // Every element read without error, yet bytes remain at this level.
    if (*err == 0 && ctx->remain[ctx->level] != 0)
        return "a stray byte at its end";
    return *err ? (ctx->errmsg ? ctx->errmsg : "it does not decode") : "";
}

}  // namespace

int run_dump(const Settings &s)
{
    std::string bytes;
    if (!s.dump_file.empty() && s.dump_file != "-") {
        // A file is read as raw bytes; only standard input is hex.
        if (!read_whole_file(s.dump_file, &bytes))
            return report(EXIT_USAGE, "cannot read '" + s.dump_file + "': " + std::strerror(errno));
    } else {
        std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        std::string why = from_hex(text, &bytes);
        if (!why.empty())
            return report(EXIT_USAGE, "standard input: " + why);
    }
    if (bytes.empty())
        return report(EXIT_USAGE, "nothing to dump: the message is empty");
    logcx out{&to_stdout};
    ldapasn_dump(&out, LOGCX_INFO, s.mark, bytes.data(), bytes.size());
    if (std::fflush(stdout) != 0)
        return report(EXIT_DIRECTORY, "cannot write the dump");
    ldapasn_ctx ctx;
    ldapasn_init(&ctx, bytes.data(), static_cast<uint32_t>(bytes.size()));
    // With no reason from the reader, ber_fault falls back to its own words.
    ctx.errmsg = nullptr;
    int err = 0;
    std::string fault = ber_fault(&ctx, &err);
    if (!fault.empty())
        return report(EXIT_DIRECTORY, "the message is malformed: " + fault);
    return EXIT_OK;
}

}  // namespace vexdir
