/*
 * Turns vexdir's arguments into a Settings. The first word that is not an option names the
 * command. Each option is a row in a table that holds a bitmask of the commands it applies to and
 * an apply function, which checks the text and stores it. After the command line, the leftover
 * words are given to the command. An option file then fills in the file-allowed options the
 * command line left unset. Last, the host list is normalised and the filter finished. Every step
 * returns "" or a reason, and the first reason ends parsing. help_text prints usage from the same
 * two tables.
 */
#include "options.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <set>
#include <sstream>

#include "vexcore/optfile.h"

namespace vexdir {

namespace {

// Which commands an option is for.
enum : unsigned {
    // Each command owns one bit. An option applies to a command when its mask, ANDed with that
    // command's bit, is non-zero.
    FOR_SEARCH = 1,
    FOR_URLSEARCH = 2,
    FOR_DUMP = 4,
    FOR_BENCH = 8,
    FOR_AUTH = 16,
    FOR_MODIFY = 32,
    FOR_DOMAIN = 64,
    FOR_BASEDN = 128,
    FOR_DOMAINS = 256,
    FOR_ISADMIN = 512,
    // domain and basedn share --repeat, and all four map commands share the domain map's options.
    FOR_LOOKUP = FOR_DOMAIN | FOR_BASEDN,
    FOR_MAP = FOR_LOOKUP | FOR_DOMAINS | FOR_ISADMIN,
    FOR_CERTMAP = 1024,
    // Every bit but FOR_DUMP. dump only decodes BER, so it takes no connection options.
    FOR_DIRECTORY = FOR_SEARCH | FOR_URLSEARCH | FOR_BENCH | FOR_AUTH | FOR_MODIFY | FOR_MAP | FOR_CERTMAP,
    // The eleven bits 1 through 1024 together make 2047. bit_of also answers this for a command
    // missing from the table, so every option applies to it.
    FOR_ALL = 2047,
    // auth checks the DN it is given by binding as it: a bind DN has no place there.
    FOR_BINDING = FOR_DIRECTORY & ~FOR_AUTH
};

using Apply = std::string (*)(Settings &, const std::string &);

// One option. Both the command line and the option file find a row by name and hand its text to
// apply. apply returns "" after storing the value, or a reason with Settings left unchanged for
// that option.
struct Option {
    const char *name;  // long name, and the key in the option file when in_file
    char letter;       // short name, or 0
    const char *arg;   // the value's name, or null for a switch
    // FOR_* bits. They are checked against the command only after the whole command line is read,
    // because options may come before the command word.
    unsigned commands;
    // Only these rows may appear as keys in the option file. check_option_lines refuses any other
    // name, even a real option such as scope.
    bool in_file;
    const char *help;
    Apply apply;
};

// Base 10, the whole text, inside [low, high]; *out is written only on success. Example: "12x"
// stops strtol at 'x' and is refused, "" is refused though strtol would give 0, and "70000" with
// high 65535 is refused.
std::string to_int(const std::string &text, long low, long high, long *out)
{
    // strtol reports overflow only through errno, so errno must be cleared first. Otherwise a
    // stale value would refuse a good number.
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high)
        return "'" + text + "' is not a number from " + std::to_string(low) + " to " + std::to_string(high);
    *out = v;
    return "";
}

// The cast into T does not check, so the caller's low and high must fit T.
template <typename T>
std::string set_int(const std::string &text, long low, long high, T *field)
{
    long v = 0;
    std::string why = to_int(text, low, high, &v);
    if (why.empty())
        *field = static_cast<T>(v);
    return why;
}

// Stores the index of the matching word, so a word's position in the list is its stored value. For
// example, "one" in scope_words stores 1.
std::string set_word(const std::string &text, const char *const *words, int32_t *field, const char *what)
{
    for (int32_t i = 0; words[i]; ++i)
        if (text == words[i]) {
            *field = i;
            return "";
        }
    // On no match, the reason lists every accepted word, comma-separated, in table order.
    std::string list;
    for (int i = 0; words[i]; ++i)
        list += std::string(i ? ", " : "") + words[i];
    return "'" + text + "' is not a " + what + " (" + list + ")";
}

// Null-terminated for set_word's loops. Reordering these words would change the numbers stored in
// Settings.
const char *const scope_words[] = {"base", "one", "sub", nullptr};
const char *const deref_words[] = {"never", "search", "find", "always", nullptr};

// Switches receive "1" (given) or "0" (--no-NAME, or off in the file).
const Option options[] = {
    {"config", 'c', "FILE", FOR_ALL, false, "option file (default: $VEXDIR_CONFIG)",
     [](Settings &s, const std::string &v) { s.config_file = v; return std::string(); }},
    {"host", 'H', "LIST", FOR_DIRECTORY, true,
     "directory hosts, separated by blanks or commas, each host[:port], ldap://host[:port] or ldaps://host[:port] "
     "(ldaps: TLS) (default: localhost)",
     [](Settings &s, const std::string &v) {
         // A value made only of blanks and commas names no host. Anything else is kept as typed,
         // and normalize_hosts checks it once every source has been applied.
         if (v.find_first_not_of(" ,") == std::string::npos)
             return std::string("the host list is empty");
         s.hosts = v;
         return std::string();
     }},
    {"port", 'p', "N", FOR_DIRECTORY, true, "plain LDAP port (389)",
     [](Settings &s, const std::string &v) { return set_int(v, 1, 65535, &s.port); }},
    {"secure-port", 0, "N", FOR_DIRECTORY, true, "LDAP over TLS port (636)",
     [](Settings &s, const std::string &v) { return set_int(v, 1, 65535, &s.secure_port); }},
    {"bind-dn", 'D', "DN", FOR_BINDING, true, "bind as DN (default: anonymous)",
     [](Settings &s, const std::string &v) { s.bind_dn = v; return std::string(); }},
    {"password-file", 'y', "FILE", FOR_DIRECTORY, true,
     "read the bind password (auth: the checked DN's) from FILE's first line (else $VEXDIR_PASSWORD, else a "
     "prompt on the terminal)",
     [](Settings &s, const std::string &v) { s.password_file = v; return std::string(); }},
    {"ldaps", 0, nullptr, FOR_DIRECTORY, true, "connect with TLS (LDAPS) on the secure port, as ldaps:// URLs do",
     [](Settings &s, const std::string &v) { s.tls = v == "1"; return std::string(); }},
    {"tls", 0, nullptr, FOR_DIRECTORY, true, "the same as --ldaps",
     [](Settings &s, const std::string &v) { s.tls = v == "1"; return std::string(); }},
    // ldapsearch's -Z asks for StartTLS, which the pool does not speak: a
    // user who types it must not get a plain connection, nor LDAPS unasked.
    {"starttls", 'Z', nullptr, FOR_DIRECTORY, false, "refused: StartTLS is not supported; use --ldaps or ldaps://",
     [](Settings &, const std::string &v) {
         // -Z or --starttls always fails. --no-starttls ("0") passes and changes nothing, so this
         // switch never alters a setting.
         return v == "1" ? std::string("StartTLS (ldapsearch's -Z) is not supported: use --ldaps or an ldaps:// URL "
                                       "for TLS")
                         : std::string();
     }},
    {"ca-file", 0, "FILE", FOR_DIRECTORY, true, "PEM file of the CAs trusted for TLS (default: the system's)",
     [](Settings &s, const std::string &v) { s.ca_file = v; return std::string(); }},
    {"timeout", 0, "S", FOR_DIRECTORY, true, "operation time-out in seconds (25)",
     [](Settings &s, const std::string &v) { return set_int(v, 1, 86400, &s.timeout); }},
    {"connect-timeout", 0, "S", FOR_DIRECTORY, true, "connect and TLS handshake time-out in seconds (10)",
     [](Settings &s, const std::string &v) { return set_int(v, 1, 86400, &s.connect_timeout); }},
    {"trace", 0, nullptr, FOR_DIRECTORY, true, "the pool's log lines and every request and response to stderr",
     [](Settings &s, const std::string &v) { s.trace = v == "1"; return std::string(); }},
    {"base", 'b', "DN", FOR_SEARCH | FOR_BENCH | FOR_CERTMAP, true, "search base (certmap: of user searches) (default: empty)",
     [](Settings &s, const std::string &v) { s.base = v; return std::string(); }},
    {"scope", 's', "SCOPE", FOR_SEARCH | FOR_BENCH, false, "base, one or sub (sub)",
     [](Settings &s, const std::string &v) { return set_word(v, scope_words, &s.scope, "scope"); }},
    {"filter-file", 'f', "FILE", FOR_SEARCH | FOR_BENCH, false,
     "read the filter from FILE (line ends and surrounding blanks dropped), for filters too long to type",
     [](Settings &s, const std::string &v) { s.filter_file = v; return std::string(); }},
    {"sizelimit", 'z', "N", FOR_SEARCH | FOR_BENCH, false, "most entries the server returns; 0 none (0)",
     [](Settings &s, const std::string &v) { return set_int(v, 0, INT32_MAX, &s.sizelimit); }},
    {"timelimit", 'l', "S", FOR_SEARCH | FOR_BENCH, false, "seconds the server may spend; 0 none (20, under the --timeout of 25)",
     [](Settings &s, const std::string &v) { return set_int(v, 0, INT32_MAX, &s.timelimit); }},
    {"deref", 'a', "WHEN", FOR_SEARCH | FOR_BENCH, false, "alias dereferencing: never, search, find, always (never)",
     [](Settings &s, const std::string &v) { return set_word(v, deref_words, &s.deref, "dereferencing"); }},
    {"add", 'a', nullptr, FOR_MODIFY, false, "a record without changetype is an add (ldapmodify -a)",
     [](Settings &s, const std::string &v) { s.add_default = v == "1"; return std::string(); }},
    {"file", 'f', "FILE", FOR_MODIFY, false, "read the LDIF from FILE (as the FILE argument)",
     [](Settings &s, const std::string &v) { s.dump_file = v; return std::string(); }},
    {"mark", 0, "C", FOR_DUMP, false, "character starting each line: '<' received (default), '>' sent",
     [](Settings &s, const std::string &v) {
         // Exactly one character: both "" and "<<" are refused.
         if (v.size() != 1)
             return std::string("the mark is one character");
         s.mark = v[0];
         return std::string();
     }},
    {"count", 'n', "N", FOR_BENCH, false, "searches to run (1000 unless --seconds is given)",
     [](Settings &s, const std::string &v) { return set_int(v, 1, 1000000000, &s.count); }},
    {"seconds", 0, "S", FOR_BENCH, false, "run for S seconds instead of a count",
     [](Settings &s, const std::string &v) {
         // seconds is stored as a double, so set_int is not used. On a bad value n stays 0,
         // s.seconds becomes 0, and the reason is still returned.
         long n = 0;
         std::string why = to_int(v, 1, 3600, &n);
         s.seconds = static_cast<double>(n);
         return why;
     }},
    {"threads", 't', "T", FOR_BENCH, false, "threads searching (synchronous) or running the event loop (--async) (1)",
     [](Settings &s, const std::string &v) { return set_int(v, 1, 256, &s.threads); }},
    {"async", 0, nullptr, FOR_BENCH, false, "searches run asynchronously on a socket context's dispatchers",
     [](Settings &s, const std::string &v) { s.async = v == "1"; return std::string(); }},
    {"in-flight", 'A', "A", FOR_BENCH, false, "searches in flight with --async (16)",
     [](Settings &s, const std::string &v) { return set_int(v, 1, 1024, &s.in_flight); }},
    {"compare", 0, nullptr, FOR_BENCH, false, "run the same searches through libldap, interleaved, and print the ratio",
     [](Settings &s, const std::string &v) { s.compare = v == "1"; return std::string(); }},
    {"schema", 0, "N", FOR_MAP, true,
     "directory layout: 1 domain-component tree, 2 organization tree (1); domains also takes all (both)",
     [](Settings &s, const std::string &v) {
         // "all" is stored as 0, a value set_int(1, 2) can never produce. parse_command_line
         // refuses 0 for every command but domains.
         if (v == "all") {
             s.schema = 0;
             return std::string();
         }
         return set_int(v, 1, 2, &s.schema);
     }},
    {"root-dn", 0, "DN", FOR_MAP, true, "the DN above all hosted domains (o=internet)",
     [](Settings &s, const std::string &v) { s.root_dn = v; return std::string(); }},
    {"template-dn", 0, "DN", FOR_MAP, true, "entry whose inetDomainSearchFilter is the domain filter (none)",
     [](Settings &s, const std::string &v) { s.template_dn = v; return std::string(); }},
    {"map-debug", 0, "N", FOR_MAP, false, "the domain map's debug lines up to level N to stderr (0)",
     [](Settings &s, const std::string &v) { return set_int(v, 0, 9, &s.map_debug); }},
    {"repeat", 'r', "N", FOR_LOOKUP, false, "look up N times; a last line says how many the cache answered, and how fast (1)",
     [](Settings &s, const std::string &v) { return set_int(v, 1, 1000000, &s.repeat); }},
    {"map", 'm', "FILE", FOR_CERTMAP, true, "the certificate-map file",
     [](Settings &s, const std::string &v) { s.map_file = v; return std::string(); }},
    {"separator-attr", 0, "ATTR", FOR_CERTMAP, true,
     "append \"@domain\" of the user's hosted domain, cut at the first character of this domain attribute",
     [](Settings &s, const std::string &v) { s.separator_attr = v; return std::string(); }},
    {"default-domain", 0, "NAME", FOR_CERTMAP, true, "the domain whose users get no \"@domain\"",
     [](Settings &s, const std::string &v) { s.default_domain = v; return std::string(); }},
    {"help", 'h', nullptr, FOR_ALL, false, "this help",
     [](Settings &s, const std::string &v) { s.help = v == "1"; return std::string(); }},
};

// The bit ties a command to the options table. The name is matched against the command word, and
// the synopsis and summary feed help_text.
struct CommandInfo {
    Command command;
    const char *name;
    unsigned bit;
    const char *synopsis;
    const char *summary;
};

// The order here is the order of the command list in the general help.
const CommandInfo commands[] = {
    {Command::search, "search", FOR_SEARCH, "search [OPTIONS] [FILTER [ATTRIBUTE...]]",
     "search the directory through the pool; entries printed as LDIF"},
    {Command::urlsearch, "urlsearch", FOR_URLSEARCH, "urlsearch [OPTIONS] URL",
     "run the search an LDAP URL describes; the URL parser's warnings in words"},
    {Command::dump, "dump", FOR_DUMP, "dump [OPTIONS] [FILE]",
     "print a BER message (FILE, or hex on standard input) as the pool's trace does"},
    {Command::auth, "auth", FOR_AUTH, "auth [OPTIONS] DN",
     "check DN's password (from --password-file, $VEXDIR_PASSWORD or a prompt) as the server does"},
    {Command::modify, "modify", FOR_MODIFY, "modify [OPTIONS] [FILE]",
     "apply LDIF change records (FILE, or standard input): add, modify, delete"},
    {Command::domain, "domain", FOR_DOMAIN, "domain [OPTIONS] NAME [ATTRIBUTE...]",
     "which hosted domain NAME is: its names, base DN, and the listed attributes' values"},
    {Command::basedn, "basedn", FOR_BASEDN, "basedn [OPTIONS] DN [ATTRIBUTE...]",
     "which hosted domain the users below DN belong to, shown as domain shows it"},
    {Command::domains, "domains", FOR_DOMAINS, "domains [OPTIONS]",
     "list every hosted domain's name, one per line"},
    {Command::isadmin, "isadmin", FOR_ISADMIN, "isadmin [OPTIONS] DOMAIN DN-OR-ID",
     "whether a DN (a text with '=') or a user identifier is an administrator of DOMAIN (status 0 yes, 1 no)"},
    {Command::certmap, "certmap", FOR_CERTMAP, "certmap [OPTIONS] CERT.pem",
     "the user a certificate maps to, by the rules of --map; --trace shows each search tried"},
    {Command::bench, "bench", FOR_BENCH, "bench [OPTIONS] [FILTER [ATTRIBUTE...]]",
     "time N searches on T threads (or A in flight with --async); --compare against libldap"},
};

// The first row of a table that `matches`, or null.
template <typename Row, size_t N, typename Match>
const Row *find_row(const Row (&table)[N], Match matches)
{
    // A linear scan in table order, so when several rows match, the earlier one wins. find_short
    // depends on this for the shared letters -a and -f.
    for (const Row &row : table)
        if (matches(row))
            return &row;
    return nullptr;
}

const CommandInfo *find_command(const std::string &name)
{
    return find_row(commands, [&](const CommandInfo &c) { return name == c.name; });
}

const CommandInfo *info_of(Command command)
{
    return find_row(commands, [&](const CommandInfo &c) { return c.command == command; });
}

unsigned bit_of(Command command)
{
    // Before a command word is seen the command is Command::none, which has no row. It therefore
    // gets FOR_ALL.
    const CommandInfo *c = info_of(command);
    return c ? c->bit : FOR_ALL;
}

const Option *find_long(const std::string &name)
{
    return find_row(options, [&](const Option &o) { return name == o.name; });
}

// ldapsearch and ldapmodify give -a and -f different meanings; so does
// vexdir, by command.
const Option *find_short(char letter, Command command)
{
    // Prefers the row whose letter belongs to the current command. For example, -a is --add under
    // modify and --deref under search or bench. Before the command word, the FOR_ALL bit makes the
    // first row with that letter win.
    unsigned bit = bit_of(command);
    const Option *o = find_row(
        options, [&](const Option &o) { return o.letter && o.letter == letter && (o.commands & bit) != 0; });
    // Another command's letter: found, so that the user hears it does not apply.
    return o ? o : find_row(options, [&](const Option &o) { return o.letter && o.letter == letter; });
}

// Collects optfile's one message, so that a bad file is one line of ours.
struct CaptureLog {
    // base must stay at the start of CaptureLog. log receives a pointer to it and casts that
    // pointer back to the whole CaptureLog.
    logcx base{&CaptureLog::log};
    std::string text;
    static void log(logcx *cx, int, const char *format, va_list args)
    {
        // vsnprintf truncates a longer message to 1023 characters.
        char line[1024];
        std::vsnprintf(line, sizeof line, format, args);
        auto *self = reinterpret_cast<CaptureLog *>(cx);
        // Only the first message is kept, so the caller reports one line.
        if (self->text.empty())
            self->text = line;
    }
};

// Strips every trailing CR and LF, so "x\r\n" becomes "x".
std::string trim_newline(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// The library's reader keeps whatever follows "=" and ignores names it is
// not asked for; here a typo, a trailing comment or quotes would silently
// change what vexdir does, so each line is checked first. "" or the fault.
std::string check_option_lines(const std::string &path, const std::string &text)
{
    // Each line is checked in order, and the first fault is returned with the file's path and the
    // line number counted from 1.
    std::istringstream in(text);
    std::string line;
    int number = 0;
    bool continued = false;
    while (std::getline(in, line)) {
        ++number;
        // A trailing CR is dropped so that files with CRLF line ends check the same way as LF
        // files.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A line ending in a backslash carries on into the next line, and that next line is
        // skipped unchecked. With "host = a \" then "b", only the first line is checked.
        bool was_continued = continued;
        continued = !line.empty() && line.back() == '\\';
        if (was_continued)
            continue;
        size_t first = line.find_first_not_of(" \t");
        // Blank lines, and lines whose first non-blank is #, ; or !, are comments. These are the
        // same comment characters passed to optfile_read.
        if (first == std::string::npos || std::strchr("#;!", line[first]))
            continue;
        std::string where = "option file '" + path + "' line " + std::to_string(number) + ": ";
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            return where + "'name = value' expected";
        // The key runs from the first non-blank to the '=', with trailing blanks trimmed. "  host
        // = a" gives "host", and "= a" gives an empty key that is reported as unknown.
        std::string key = line.substr(first, eq == std::string::npos ? std::string::npos : eq - first);
        key.erase(key.find_last_not_of(" \t") + 1);
        const Option *o = find_long(key);
        if (!o || !o->in_file)
            return where + "unknown key '" + key + "'";
        std::string value = line.substr(eq + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        // Only a blank or tab followed by # or ; counts as a comment, so "port = 389 # ldap" is
        // refused but "a#b" passes as a value.
        for (const char *mark : {" #", "\t#", " ;", "\t;"})
            if (value.find(mark) != std::string::npos)
                return where + "the value of '" + key +
                       "' holds a comment; comments go on lines of their own (starting with #, ; or !)";
        // Only matching quotes at both ends are refused. A value such as "'x" with a single quote
        // passes.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            return where + "the value of '" + key + "' is quoted; write it without quotes";
    }
    return "";
}

// What the option file says, for the options the command line left unset
// and that apply to the command.
std::string apply_option_file(const std::string &path, const std::set<const Option *> &given, Settings *s)
{
    std::string text;
    // When the file cannot be opened, the line check is skipped, and optfile_read reports the
    // failure below.
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
        std::string bad = check_option_lines(path, text);
        if (!bad.empty())
            return bad;
    }
    CaptureLog log;
    // Reads the file with the same comment characters, "=" between name and value, and trimming.
    optfile *of = optfile_read("", path.c_str(), &log.base, "#;!", "=", OPTFILE_TRIM, nullptr, nullptr);
    if (!of) {
        if (!log.text.empty())
            return trim_newline(log.text);
        // Used only when the library logged nothing.
        return "cannot read option file '" + path + "': " + std::strerror(errno);
    }
    std::string why;
    for (const auto &o : options) {
        // Skips options the file may not set, options given on the command line (the command line
        // wins), options absent from the file, and options for other commands. One file can
        // therefore serve every command.
        if (!o.in_file || given.count(&o) || !optfile_get(of, o.name, nullptr) || !(o.commands & bit_of(s->command)))
            continue;
        // The file's password is the bind password; auth checks another
        // DN's and takes it from the command line, the environment or the
        // person.
        if (s->command == Command::auth && std::strcmp(o.name, "password-file") == 0)
            continue;
        std::string value;
        if (o.arg) {
            value = optfile_get(of, o.name, "");
        } else {
            // Asked both ways, a yes/no word answers the same; anything else
            // falls back to the default it was given.
            int yes = optfile_bool(of, o.name, 1), no = optfile_bool(of, o.name, 0);
            if (yes != no) {
                why = "option file '" + path + "': " + o.name + " is not yes or no";
                break;
            }
            value = yes ? "1" : "0";
        }
        // The same apply function as on the command line, so a file value passes the same range
        // and word checks.
        std::string bad = o.apply(*s, value);
        if (!bad.empty()) {
            why = "option file '" + path + "': " + o.name + ": " + bad;
            break;
        }
    }
    // Reached on success and after either break, so the parsed file is disposed on every path once
    // it has been read.
    optfile_dispose(of);
    return why;
}

// words are the arguments left after the command word, in order. Each command checks how many it
// needs and where they go.
std::string take_positionals(const std::vector<std::string> &words, Settings *s)
{
    switch (s->command) {
    case Command::search:
    case Command::bench:
        // An explicit empty filter such as "" is refused, not treated as no filter.
        if (!words.empty() && words[0].empty())
            return "the filter is empty";
        // With --filter-file every word is an attribute, as with ldapsearch -f.
        if (!words.empty() && s->filter_file.empty())
            s->filter = words[0];
        // With --filter-file the loop starts at 0, so every word is an attribute. "search -f F cn
        // mail" asks for cn and mail. Without the file, "search uid=bob cn" gives filter uid=bob
        // and attribute cn.
        for (size_t i = s->filter_file.empty() ? 1 : 0; i < words.size(); ++i)
            s->attrs.push_back(words[i]);
        return "";
    case Command::urlsearch:
        if (words.size() != 1)
            return words.empty() ? "urlsearch needs a URL" : "urlsearch takes one URL";
        s->url = words[0];
        return "";
    case Command::dump:
        if (words.size() > 1)
            return "dump takes at most one file";
        if (!words.empty())
            s->dump_file = words[0];
        return "";
    case Command::auth:
        if (words.size() != 1)
            return words.empty() ? "auth needs the DN to check" : "auth takes one DN";
        s->auth_dn = words[0];
        return "";
    // modify shares dump_file with --file. Positionals are taken after all options, so a FILE word
    // overrides -f.
    case Command::modify:
        if (words.size() > 1)
            return "modify takes at most one file";
        if (!words.empty())
            s->dump_file = words[0];
        return "";
    case Command::domain:
    case Command::basedn:
        if (words.empty())
            return s->command == Command::domain ? "domain needs a domain name" : "basedn needs a DN";
        s->lookup = words[0];
        // The first word is the name or DN to look up. Every later word is an attribute to show,
        // and there may be none.
        s->attrs.assign(words.begin() + 1, words.end());
        return "";
    case Command::domains:
        if (!words.empty())
            return "domains takes no arguments";
        return "";
    case Command::isadmin:
        if (words.size() != 2)
            return "isadmin needs a domain and a DN or identifier";
        s->lookup = words[0];
        s->subject = words[1];
        return "";
    case Command::certmap:
        if (words.size() != 1)
            return words.empty() ? "certmap needs the certificate's PEM file" : "certmap takes one certificate";
        s->cert_file = words[0];
        return "";
    case Command::none:
        break;
    }
    return "";
}

// "" when `port` is a port number, else why not.
std::string check_port(const std::string &port)
{
    // Digits only, at most five of them, so atoi cannot overflow. "0" and "65536" are refused, and
    // "080" is accepted as 80.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
        return "port '" + port + "' is not a number";
    if (port.size() > 5 || std::atoi(port.c_str()) < 1 || std::atoi(port.c_str()) > 65535)
        return "port '" + port + "' is not from 1 to 65535";
    return "";
}

// The host list as ldapsearch users type it (host[:port], ldap:// and
// ldaps:// URLs, blanks or commas between) turned into the pool's
// blank-separated host[:port] list; an ldaps:// URL asks for TLS.
std::string normalize_hosts(Settings *s)
{
    // With no host list there is nothing to check, and tls is left as set.
    if (s->hosts.empty())
        return "";
    std::string list = s->hosts;
    // Commas and tabs become blanks so that >> splits on all three separators.
    for (char &c : list)
        if (c == ',' || c == '\t')
            c = ' ';
    std::istringstream words(list);
    std::string word, out;
    int plain = 0, secure = 0;
    while (words >> word) {
        std::string host = word;
        size_t scheme = word.find("://");
        if (scheme != std::string::npos) {
            std::string name = word.substr(0, scheme);
            for (char &c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name == "ldap")
                ++plain;
            else if (name == "ldaps")
                ++secure;
            else
                return "'" + word + "' is not an ldap:// or ldaps:// URL";
            host = word.substr(scheme + 3);
            host = host.substr(0, host.find_first_of("/?"));
        }
        // The last colon splits off the port. With no colon, substr(0, npos) keeps the whole host
        // as the name.
        size_t colon = host.rfind(':');
        std::string name = host.substr(0, colon);
        if (name.empty())
            return "no host name in '" + word + "'";
        if (colon != std::string::npos) {
            std::string bad = check_port(host.substr(colon + 1));
            if (!bad.empty())
                return bad + " (in '" + word + "')";
        }
        // The output keeps no scheme, so TLS reaches the pool only through s->tls.
        out += (out.empty() ? "" : " ") + host;
    }
    if (plain && secure)
        return "the host list mixes ldap:// and ldaps://; vexdir speaks one of them to every host";
    if (secure)
        s->tls = true;
    s->hosts = out;
    return "";
}

// The filter from --filter-file, and a bare "uid=bob" parenthesised, as
// ldapsearch takes it.
std::string finish_filter(Settings *s)
{
    // take_positionals leaves the filter empty when a filter file is given, so the file's text
    // becomes the whole filter.
    if (!s->filter_file.empty()) {
        std::string text;
        FILE *f = std::fopen(s->filter_file.c_str(), "rb");
        if (!f)
            return "cannot read filter file '" + s->filter_file + "': " + std::strerror(errno);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
        // A long filter is easier to keep on several indented lines: each
        // line is taken without its line end and surrounding blanks.
        std::string joined, line;
        std::istringstream lines(text);
        // Lines are joined with nothing between them. "(&(a=1)\n  (b=2))" becomes "(&(a=1)(b=2))".
        // A blank needed at a line break must therefore sit inside a line.
        while (std::getline(lines, line)) {
            line.erase(0, line.find_first_not_of(" \t\r"));
            line.erase(line.find_last_not_of(" \t\r") + 1);
            joined += line;
        }
        if (joined.empty())
            return "filter file '" + s->filter_file + "' holds no filter";
        s->filter = joined;
    }
    // A bare "uid=bob" becomes "(uid=bob)". An empty filter stays empty.
    if (!s->filter.empty() && s->filter[0] != '(')
        s->filter = "(" + s->filter + ")";
    return "";
}

}  // namespace

// "" for a command with no row, such as Command::none.
const char *command_name(Command command)
{
    const CommandInfo *c = info_of(command);
    return c ? c->name : "";
}

std::string parse_command_line(int argc, char **argv, Settings *out)
{
    Settings &s = *out;
    std::set<const Option *> given;
    std::vector<std::string> words;
    bool options_end = false;
    // One pass over argv. Options are applied as they come, so a later occurrence overrides an
    // earlier one.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Any word that does not start with '-', a lone "-", and everything after "--" is a word,
        // not an option.
        if (options_end || a.size() < 2 || a[0] != '-') {
            // Only the first such word, before any "--", names the command. Options may come
            // before it. "vexdir -- search" leaves no command and fails below.
            if (s.command == Command::none && words.empty() && !options_end) {
                const CommandInfo *c = find_command(a);
                if (!c)
                    return "unknown command '" + a + "'";
                s.command = c->command;
            } else {
                words.push_back(a);
            }
            continue;
        }
        if (a == "--") {
            options_end = true;
            continue;
        }
        const Option *o = nullptr;
        std::string value;
        bool has_value = false;
        std::string shown = a;
        // "--name=value" is split, and shown drops the value so that messages name only the
        // option.
        if (a[1] == '-') {
            std::string name = a.substr(2);
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                has_value = true;
                name.resize(eq);
                shown = "--" + name;
            }
            bool negated = false;
            o = find_long(name);
            // "no-" works only in front of a switch. "--no-port" is an unknown option, not a
            // negated one.
            if (!o && name.rfind("no-", 0) == 0) {
                o = find_long(name.substr(3));
                negated = o && !o->arg;
                if (!negated)
                    o = nullptr;
            }
            if (!o)
                return "unknown option '" + shown + "'";
            // Switches take no "=value". They receive "1", or "0" when negated, as their apply
            // expects.
            if (!o->arg) {
                if (has_value)
                    return "option '" + shown + "' takes no value";
                value = negated ? "0" : "1";
                has_value = true;
            }
        } else {
            // One letter per word: the value may be attached, as in "-p389", but switches cannot
            // be bundled, so "-Zh" is refused.
            o = find_short(a[1], s.command);
            if (!o)
                return "unknown option '" + a.substr(0, 2) + "'";
            if (!o->arg) {
                if (a.size() > 2)
                    return "option '-" + std::string(1, a[1]) + "' takes no value";
                value = "1";
                has_value = true;
            } else if (a.size() > 2) {
                value = a.substr(2);
                has_value = true;
            }
        }
        // The next argument is taken as the value even when it starts with '-'. "-b -x" sets the
        // base to "-x".
        if (!has_value) {
            if (i + 1 >= argc)
                return "option '" + shown + "' needs a value (" + o->arg + ")";
            value = argv[++i];
        }
        std::string bad = o->apply(s, value);
        if (!bad.empty())
            return "option '" + shown + "': " + bad;
        // given records options the command line set, so the option file cannot override them. It
        // also feeds the applicability check below.
        given.insert(o);
    }
    // --help skips every later check, so "vexdir search --help" needs no filter and reads no
    // option file.
    if (s.help)
        return "";
    if (s.command == Command::none)
        return "no command given";
    // Checked only now, because an option seen before the command word could not yet be matched
    // against it.
    for (const Option *o : given)
        if (!(o->commands & bit_of(s.command)))
            return std::string("option '--") + o->name + "' does not apply to " + command_name(s.command);
    if (s.schema == 0 && s.command != Command::domains)
        return "--schema all is for domains; the other commands ask one layout (1 or 2)";
    // Both setters accept only values from 1, so a positive value means the option was given.
    if (s.count > 0 && s.seconds > 0)
        return "give --count (-n) or --seconds, not both";
    std::string why = take_positionals(words, &s);
    if (!why.empty())
        return why;
    // $VEXDIR_CONFIG is used only when --config was not given, and an empty variable counts as
    // unset.
    if (s.config_file.empty())
        if (const char *env = std::getenv("VEXDIR_CONFIG"); env && *env)
            s.config_file = env;
    // dump never reads the file. No option the file may set applies to dump anyway.
    if (!s.config_file.empty() && s.command != Command::dump) {
        why = apply_option_file(s.config_file, given, &s);
        if (!why.empty())
            return why;
    }
    // Runs after the option file so that a host list from the file passes the same URL, port and
    // TLS checks. finish_filter comes last because it needs --filter-file from either source.
    why = normalize_hosts(&s);
    if (!why.empty())
        return why;
    return finish_filter(&s);
}

std::string help_text(Command command)
{
    // Shown for search and bench, and in the general help.
    static const char *const search_defaults =
        "\nDefaults: base \"\" (empty), scope sub, filter (objectclass=*), no size limit, a time limit of 20\n"
        "seconds. A filter without parentheses (uid=bob) is taken as (uid=bob). The request carries at most\n"
        "79 BER elements and 7 nested levels (its own two included: a filter nests 5 deep) and 2048 bytes;\n"
        "a larger filter is refused as too complex. Entries received before a size limit, time limit or\n"
        "referral code are printed, then the code; the status is then 1.\n";
    std::string h;
    // With exact, an option is listed only under the section whose mask equals its own, so each
    // row appears in one section. Without exact, any option that shares a bit is listed, as in one
    // command's help.
    auto option_lines = [&](unsigned mask, bool exact) {
        for (const auto &o : options) {
            // certmap borrows --base: it still belongs with the search options.
            bool same = o.commands == mask || o.commands == (mask | FOR_CERTMAP) ||
                        (mask == FOR_DIRECTORY && o.commands == FOR_BINDING);
            if (exact ? !same : !(o.commands & mask))
                continue;
            char left[64];
            // The left column reads like "  -b, --base DN", with the letter part left blank for
            // options that have no letter.
            std::snprintf(left, sizeof left, "  %s%c%s--%s%s%s", o.letter ? "-" : "", o.letter ? o.letter : ' ',
                          o.letter ? ", " : "  ", o.name, o.arg ? " " : "", o.arg ? o.arg : "");
            char line[512];
            // The left column is padded to 30 characters. " [file]" marks options the option file
            // may set.
            std::snprintf(line, sizeof line, "%-30s %s%s\n", left, o.help, o.in_file ? " [file]" : "");
            h += line;
        }
    };
    const CommandInfo *c = info_of(command);
    if (c) {
        h += std::string("Usage: vexdir ") + c->synopsis + "\n" + c->summary + ".\n\nOptions:\n";
        // One command's help lists every option sharing its bit, including --config and --help.
        option_lines(c->bit, false);
        // certmap shares --base but not these defaults, so only search and bench get them.
        if (c->bit & (FOR_SEARCH | FOR_BENCH))
            h += search_defaults;
    } else {
        h += "Usage: vexdir COMMAND [OPTIONS] [ARGUMENTS]\n"
             "An administrator's directory tool: asks the directory what the messaging server would ask it,\n"
             "through the same connection pool (libvexcore).\n\nCommands:\n";
        for (const auto &ci : commands) {
            char line[256];
            std::snprintf(line, sizeof line, "  %-10s %s\n", ci.name, ci.summary);
            h += line;
        }
        h += "\nConnection options (every command but dump):\n";
        option_lines(FOR_DIRECTORY, true);
        h += "\nSearch options (search, bench):\n";
        option_lines(FOR_SEARCH | FOR_BENCH, true);
        h += search_defaults;
        h += "\ndump options:\n";
        option_lines(FOR_DUMP, true);
        h += "\nmodify options:\n";
        option_lines(FOR_MODIFY, true);
        h += "\nbench options:\n";
        option_lines(FOR_BENCH, true);
        h += "\nDomain map options (domain, basedn, domains, isadmin):\n";
        option_lines(FOR_MAP, true);
        h += "\ndomain and basedn options:\n";
        option_lines(FOR_LOOKUP, true);
        h += "\ncertmap options:\n";
        option_lines(FOR_CERTMAP, true);
        h += "\nGeneral options:\n";
        // Exactly FOR_ALL means the options for every command: --config and --help.
        option_lines(FOR_ALL, true);
        h += "\n'vexdir COMMAND --help' shows one command's options.\n";
    }
    h += "\nOptions marked [file] may also be set in the option file, one \"name = value\" a line\n"
         "(switches take yes or no). Exit status: 0 done, 1 the directory said no or failed, 2 usage;\n"
         "isadmin: 0 yes, 1 no, 2 could not ask.\n";
    return h;
}

}  // namespace vexdir
