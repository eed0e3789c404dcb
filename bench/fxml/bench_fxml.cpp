// Parsing three documents with ours, pugixml (in place, parse_default) and
// libxml2 (xmlReadMemory): a small configuration, a 1 MB message log with
// many attributes, and a 50 MB generated document of 100,000 distinct names.
//
// Warm: the parse call alone, in a process whose allocator has already served
// the same sizes; in-place parsers get a fresh copy of the text before each
// call, outside the timing. Cold: a new process per parse, reading the file
// and parsing it (ours: fxml_parsefile; pugixml: load_file). Copy: ours in
// copy mode against ours in place. Each round times every contender back to
// back, alternating the order; a ratio is taken per round and reported as
// the median with the range over the rounds. Times are the thread's CPU time
// (user and system, page faults included): on a shared machine wall time
// mostly measures who else was running.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "vexcore/fxml.h"

namespace {

// The calling thread's CPU time.
struct Clock {
    using time_point = double;
    static double now()
    {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
};

// --- the documents ---

std::string small_config()
{
    // A fixed document: an XML declaration, a comment, nested directory settings, twelve repeated
    // domain blocks and a CDATA section, so one small parse meets declarations, comments, CDATA,
    // attributes, and both self-closing and paired elements.
    std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- messaging server configuration -->\n<server>\n";
    d += "  <listen address=\"0.0.0.0\" port=\"5222\" tls=\"required\"/>\n";
    d += "  <directory url=\"ldap://ldap.example.com:389/o=example\" binddn=\"cn=mux,o=example\" timeout=\"30\">\n";
    d += "    <pool min=\"2\" max=\"16\" idle=\"300\"/>\n    <cache ttl=\"600\" size=\"4096\"/>\n  </directory>\n";
    // Twelve blocks, indexes 0 to 11; the index goes into each name, base and admin text, so no
    // two blocks are identical.
    for (int i = 0; i < 12; ++i) {
        d += "  <domain name=\"site" + std::to_string(i) + ".example.com\" enabled=\"true\">\n";
        d += "    <basedn>ou=site" + std::to_string(i) + ",o=example</basedn>\n";
        d += "    <admin>admin" + std::to_string(i) + "@site" + std::to_string(i) + ".example.com</admin>\n";
        d += "    <quota messages=\"10000\" bytes=\"104857600\"/>\n  </domain>\n";
    }
    d += "  <log level=\"info\" file=\"/var/log/vex/server.log\" rotate=\"daily\"/>\n";
    d += "  <motd><![CDATA[Welcome & be nice]]></motd>\n</server>\n";
    return d;
}

// Appends whole message elements while the text is shorter than size, so the result overshoots
// size by up to one message plus the closing tag. The fixed seed 7 makes every run build the same
// document, which keeps rounds and runs comparable.
std::string message_log(size_t size)
{
    // Some words are entity references, so decoding of character data is part of every parse; they
    // appear only in element text, never in attribute values.
    static const char *const kWords[] = {"hello", "meeting", "at", "noon", "&amp;", "the", "report", "is",
                                         "ready", "&lt;see", "attached&gt;", "thanks", "ok", "tomorrow"};
    std::mt19937 rng(7);
    std::string d = "<?xml version=\"1.0\"?>\n<log server=\"mux1\" start=\"2026-12-12T00:00:00Z\">\n";
    for (int i = 0; d.size() < size; ++i) {
        d += "  <message id=\"" + std::to_string(100000 + i) + "\" from=\"user" + std::to_string(rng() % 5000) +
             "@example.com\" to=\"user" + std::to_string(rng() % 5000) + "@example.com\" time=\"2026-12-12T" +
             std::to_string(10 + rng() % 10) + ":" + std::to_string(10 + rng() % 50) + ":00Z\" type=\"chat\" lang=\"en\" thread=\"t" +
             std::to_string(rng() % 900) + "\" priority=\"" + std::to_string(rng() % 5) + "\">";
        // 3 + 0..11 gives 3 to 14 words per message.
        int words = 3 + static_cast<int>(rng() % 12);
        for (int w = 0; w < words; ++w)
            d += std::string(w ? " " : "") + kWords[rng() % (sizeof kWords / sizeof *kWords)];
        d += "</message>\n";
    }
    return d + "</log>\n";
}

// Builds distinct names once, then emits two-level elements until the text reaches size bytes;
// seed 11 fixes the document.
std::string many_names(size_t size, int distinct)
{
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(distinct));
    for (int i = 0; i < distinct; ++i) {
        std::string n = "x";
        // The digits of i in base 26, least significant first, follow the x. For i = 27 that gives
        // "xbb", then "_27". The last digit appended is never 'a', so each i gets a different
        // string; i = 0 gives just "x", then "_0".
        for (int v = i; v; v /= 26)
            n += static_cast<char>('a' + v % 26);
        names.push_back(n + "_" + std::to_string(i % 97));
    }
    std::mt19937 rng(11);
    std::string d = "<?xml version=\"1.0\"?>\n<data>\n";
    // Every name appears at least once, then at random.
    for (size_t i = 0; d.size() < size; ++i) {
        // While i is below names.size(), i picks the outer name directly. This holds only if size
        // is large enough to reach that many elements; after that the name is random.
        const std::string &outer = names[i < names.size() ? i : rng() % names.size()];
        const std::string &inner = names[rng() % names.size()];
        // Each element has one attribute whose name is drawn from the same list, plus k. All names
        // start with x, so that attribute never collides with k, which would make the element
        // ill-formed. The child's text carries i, so no two contents are equal.
        d += " <" + outer + " " + names[rng() % names.size()] + "=\"" + std::to_string(rng() % 100000) + "\" k=\"v\">\n  <" +
             inner + ">value " + std::to_string(i) + "</" + inner + ">\n </" + outer + ">\n";
    }
    return d + "</data>\n";
}

// Attribute-heavy configuration with comments between the entries.
std::string attribute_config()
{
    // There are 120 self-closing rule elements of ten attributes each, under a root with one
    // attribute, with a comment before every rule. That gives 121 elements and 1,201 attributes to
    // compare.
    std::string d = "<?xml version=\"1.0\"?>\n<!-- access rules, generated -->\n<rules version=\"3\">\n";
    for (int i = 0; i < 120; ++i) {
        d += "  <!-- rule " + std::to_string(i) + ": allow the site's operators -->\n";
        d += "  <rule id=\"r" + std::to_string(i) + "\" action=\"allow\" subject=\"cn=op" + std::to_string(i) +
             ",ou=people,o=example\" object=\"ou=site" + std::to_string(i % 12) +
             ",o=example\" rights=\"read,write,search\" scope=\"subtree\" since=\"2026-01-01\" until=\"2027-01-01\""
             " audit=\"yes\" weight=\"" + std::to_string(i % 7) + "\"/>\n";
    }
    return d + "</rules>\n";
}

// A message log whose text is mostly outside ASCII (two- and three-byte
// UTF-8), where checking UTF-8 costs most.
std::string unicode_log(size_t size)
{
    // Mixes raw UTF-8 words with one ASCII word and one entity; seed 5 keeps the document
    // identical across runs.
    static const char *const kWords[] = {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
                                         "\xE4\xBC\x9A\xE8\xAE\xAE", "\xC3\xA0", "\xE6\x98\x8E\xE5\xA4\xA9",
                                         "\xCE\xB1\xCF\x81\xCF\x87\xCE\xB5\xCE\xAF\xCE\xBF", "ok", "&amp;",
                                         "\xF0\x9F\x98\x80"};
    std::mt19937 rng(5);
    std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<log>\n";
    for (int i = 0; d.size() < size; ++i) {
        d += "  <m id=\"" + std::to_string(i) + "\" from=\"\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD" + std::to_string(rng() % 500) + "\">";
        // 5 + 0..19 gives 5 to 24 words per element.
        int words = 5 + static_cast<int>(rng() % 20);
        for (int w = 0; w < words; ++w)
            d += std::string(w ? " " : "") + kWords[rng() % (sizeof kWords / sizeof *kWords)];
        d += "</m>\n";
    }
    return d + "</log>\n";
}

// --- the parsers ---

struct Contender {
    const char *name;
    std::function<double(const std::string &)> warm;  // seconds for one parse
};

// t must come from Clock::now(); the result is this thread's CPU seconds since then.
double seconds_since(double t) { return Clock::now() - t; }

// Each parse is timed with everything its caller pays: making the tree (or
// document), the parse, and freeing it again.
double ours_parse(const std::string &text, char *data, int copy, int flags)
{
    // data is what the parser gets and text supplies only the length. With copy 0 the parser works
    // in data, and the callers pass a throwaway vector. With copy 1 it is handed text's own bytes
    // through a const_cast.
    fxml_tree t;
    auto start = Clock::now();
    fxml_init(&t, 0, flags);
    int rc = fxml_parsedata(&t, data, text.size(), copy);
    // Taken before fxml_cleanup, so the check below sees the parse's own node count.
    int32_t nodes = t.nodecount;
    fxml_cleanup(&t);
    double s = seconds_since(start);
    // A failed or empty parse aborts the whole run, so no ratio is ever built from a broken parse.
    if (rc != 0 || nodes == 0)
        std::fprintf(stderr, "ours failed: %s", t.error.message), std::abort();
    return s;
}

double ours_in_place(const std::string &text)
{
    // The copy is made before ours_parse starts its clock, so copying the text is never timed.
    std::vector<char> buf(text.begin(), text.end());
    return ours_parse(text, buf.data(), 0, 0);
}

// Copy mode gets the string itself, so there is no untimed copy here; any copying the parser does
// happens inside the timing.
double ours_copy(const std::string &text) { return ours_parse(text, const_cast<char *>(text.data()), 1, 0); }

// Identical to ours_in_place except for FXML_CHECK_UTF8, so utf8_cost isolates the cost of that
// flag.
double ours_checked(const std::string &text)
{
    std::vector<char> buf(text.begin(), text.end());
    return ours_parse(text, buf.data(), 0, FXML_CHECK_UTF8);
}

double pugixml_in_place(const std::string &text)
{
    // As for ours, the buffer is copied before the clock starts.
    std::vector<char> buf(text.begin(), text.end());
    auto start = Clock::now();
    bool ok;
    {
        pugi::xml_document doc;
        ok = static_cast<bool>(doc.load_buffer_inplace(buf.data(), buf.size(), pugi::parse_default));
    }
    double s = seconds_since(start);
    if (!ok)
        std::abort();
    return s;
}

double libxml2_memory(const std::string &text)
{
    // xmlReadMemory takes a const buffer, so no private copy is needed; XML_PARSE_NONET keeps the
    // parse from reaching the network.
    auto start = Clock::now();
    xmlDoc *d = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
    // Freed inside the timing, like the other contenders; failure is acted on only after the clock
    // is read.
    if (d)
        xmlFreeDoc(d);
    double s = seconds_since(start);
    if (!d)
        std::abort();
    return s;
}

// What each parser saw, compared before any timing: elements, their
// attributes, and the bytes of the decoded attribute values.
struct Seen {
    // value_bytes sums the lengths of decoded attribute values, so the comparison also catches a
    // parser that decoded values differently.
    long elements = 0, attributes = 0, value_bytes = 0;
    bool operator==(const Seen &o) const
    {
        return elements == o.elements && attributes == o.attributes && value_bytes == o.value_bytes;
    }
};

// Parses in copy mode, so text is untouched and can be reused. It then scans the flat node array,
// where parent is an index into t.nodes. flags lets the same scan run with and without UTF-8
// checking.
Seen ours_seen(const std::string &text, int flags)
{
    Seen seen;
    fxml_tree t;
    fxml_init(&t, 0, flags);
    if (fxml_parsedata(&t, const_cast<char *>(text.data()), text.size(), 1) != 0)
        std::fprintf(stderr, "ours failed: %s", t.error.message), std::abort();
    for (int32_t i = 0; i < t.nodecount; ++i) {
        const fxml_node &n = t.nodes[i];
        if ((n.type & FXML_TYPE_MASK) == FXML_ELEMENT)
            ++seen.elements;
        // Attribute nodes count only when their parent is an element, matching the pugixml and
        // libxml2 walks, which visit element attributes only. The node's length is taken as the
        // value's byte count.
        if ((n.type & FXML_TYPE_MASK) == FXML_ATTRIBUTE && (t.nodes[n.parent].type & FXML_TYPE_MASK) == FXML_ELEMENT) {
            ++seen.attributes;
            seen.value_bytes += n.length;
        }
    }
    fxml_cleanup(&t);
    return seen;
}

// Recursive depth-first walk over element children; recursion depth equals nesting depth. Called
// on the document node, so the root element is counted like any other.
void pugi_walk(const pugi::xml_node &n, Seen &seen)
{
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element)
            continue;
        ++seen.elements;
        for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
            ++seen.attributes;
            seen.value_bytes += static_cast<long>(std::strlen(a.value()));
        }
        pugi_walk(c, seen);
    }
}

// Takes the first node of a sibling list. libxml2 keeps namespace declarations in nsDef rather
// than in properties, so they are added back as attributes to match what the other parsers report.
void libxml2_walk(xmlNode *n, Seen &seen)
{
    for (; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        ++seen.elements;
        for (xmlNs *ns = n->nsDef; ns; ns = ns->next) {
            ++seen.attributes;
            seen.value_bytes += static_cast<long>(std::strlen(reinterpret_cast<const char *>(ns->href)));
        }
        for (xmlAttr *a = n->properties; a; a = a->next) {
            ++seen.attributes;
            // Returns a newly allocated copy of the decoded value, freed with xmlFree right after
            // it is measured.
            xmlChar *v = xmlNodeGetContent(reinterpret_cast<xmlNode *>(a));
            seen.value_bytes += static_cast<long>(std::strlen(reinterpret_cast<const char *>(v)));
            xmlFree(v);
        }
        libxml2_walk(n->children, seen);
    }
}

// Stops the run when the parsers do not see the same document.
void check_outputs(const char *label, const std::string &text)
{
    // Four readings must agree: ours without and with FXML_CHECK_UTF8, pugixml and libxml2. A
    // ratio against a parser that read a different document would mean nothing, so any difference
    // aborts before timing.
    Seen ours = ours_seen(text, 0), checked = ours_seen(text, FXML_CHECK_UTF8), pugi, lx;
    std::vector<char> buf(text.begin(), text.end());
    pugi::xml_document doc;
    if (!doc.load_buffer_inplace(buf.data(), buf.size(), pugi::parse_default))
        std::abort();
    pugi_walk(doc, pugi);
    xmlDoc *d = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
    if (!d)
        std::abort();
    // Starts from the root element, while pugi_walk starts from the document node; each counts the
    // root once.
    libxml2_walk(xmlDocGetRootElement(d), lx);
    xmlFreeDoc(d);
    if (!(ours == pugi) || !(ours == lx) || !(ours == checked)) {
        std::fprintf(stderr, "%s: outputs differ: ours %ld/%ld/%ld, pugixml %ld/%ld/%ld, libxml2 %ld/%ld/%ld\n", label,
                     ours.elements, ours.attributes, ours.value_bytes, pugi.elements, pugi.attributes,
                     pugi.value_bytes, lx.elements, lx.attributes, lx.value_bytes);
        std::abort();
    }
}

// Sum of `calls` parses.
double batch(const std::function<double(const std::string &)> &f, const std::string &text, int calls)
{
    // Sums the per-call figures, each of which already leaves the buffer copy out.
    double total = 0;
    for (int i = 0; i < calls; ++i)
        total += f(text);
    return total;
}

// Holds one ratio per round. print sorts a copy and reports the middle element (the upper middle
// for an even count) and the extremes. A negative goal means an upper bound: -1.15 prints "<=
// 1.15", and a positive goal prints ">=".
struct Range {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    void print(const char *what, double goal) const
    {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        double median = s[s.size() / 2];
        std::printf("  %-34s %6.2fx  (range %.2f-%.2f, %zu rounds; goal %s %.2f)\n", what, median, s.front(), s.back(),
                    s.size(), goal >= 0 ? ">=" : "<=", goal >= 0 ? goal : -goal);
    }
};

// Checks outputs first, warms every contender once, then times calls parses of each contender per
// round. Every ratio divides by ours in place. For pugixml and libxml2, above 1 means ours is
// faster; for copy mode and UTF-8 checking, the ratio is a cost with an upper-bound goal.
void warm_ratios(const char *label, const std::string &text, int calls, int rounds, double pugi_goal)
{
    check_outputs(label, text);
    Range vs_pugi, vs_libxml2, copy_cost, utf8_cost, ours_mbs;
    // The allocator has served these sizes once before any timing.
    for (auto *f : {ours_in_place, pugixml_in_place, libxml2_memory, ours_copy, ours_checked})
        batch(f, text, 1);
    for (int r = 0; r < rounds; ++r) {
        double ours = 0, pugi = 0, lx = 0, copy = 0, checked = 0;
        // Odd rounds run ours first and even rounds reverse the whole sequence, so each contender
        // alternates between the ends of the order.
        if (r % 2) {
            ours = batch(ours_in_place, text, calls);
            pugi = batch(pugixml_in_place, text, calls);
            lx = batch(libxml2_memory, text, calls);
            copy = batch(ours_copy, text, calls);
            checked = batch(ours_checked, text, calls);
        } else {
            checked = batch(ours_checked, text, calls);
            copy = batch(ours_copy, text, calls);
            lx = batch(libxml2_memory, text, calls);
            pugi = batch(pugixml_in_place, text, calls);
            ours = batch(ours_in_place, text, calls);
        }
        vs_pugi.add(pugi / ours);
        vs_libxml2.add(lx / ours);
        copy_cost.add(copy / ours);
        utf8_cost.add(checked / ours);
        // Megabytes of 1e6 bytes per CPU second. For example, 1,048,576 bytes × 10 calls in 0.02 s
        // gives about 524 MB/s.
        ours_mbs.add(static_cast<double>(text.size()) * calls / ours / 1e6);
    }
    // ours_mbs is reported only as its median, directly here, rather than through Range::print.
    std::sort(ours_mbs.v.begin(), ours_mbs.v.end());
    std::printf("%s (%zu bytes, ours %.0f MB/s median):\n", label, text.size(), ours_mbs.v[ours_mbs.v.size() / 2]);
    vs_pugi.print("warm: pugixml time / ours", pugi_goal);
    vs_libxml2.print("warm: libxml2 time / ours", 3.0);
    copy_cost.print("copy mode time / in place", -1.15);
    utf8_cost.print("with FXML_CHECK_UTF8 / without", -1.10);
}

// One parse of the file in a new process, so that the allocator and the
// process's pages start cold; returns seconds.
double cold_parse(const std::function<bool()> &parse)
{
    // The child times parse with its own thread clock and writes the seconds, or -1 on failure, to
    // the pipe as raw double bytes. The parent aborts on -1 or a short read.
    int fds[2];
    if (pipe(fds) != 0)
        std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        auto start = Clock::now();
        bool ok = parse();
        double s = ok ? seconds_since(start) : -1;
        ssize_t w = write(fds[1], &s, sizeof s);
        // _exit skips static destructors, atexit handlers and stdio flushing in the child, so
        // buffered parent output is not written twice; the exit code tells whether the whole
        // double was written.
        _exit(w == sizeof s ? 0 : 1);
    }
    // The parent closes its write end so that, if the child dies without writing, read returns end
    // of file instead of blocking.
    close(fds[1]);
    double s = -1;
    if (read(fds[0], &s, sizeof s) != sizeof s)
        s = -1;
    close(fds[0]);
    int status;
    // Reaps the child; success is decided by the value read, not by the exit status.
    waitpid(pid, &status, 0);
    if (s < 0)
        std::abort();
    return s;
}

void cold_ratio(const std::string &path, int rounds)
{
    // Runs only inside the child; DoNotOptimize keeps the node count observable so the parse's
    // result counts as used.
    auto ours = [&] {
        fxml_tree t;
        fxml_init(&t, 0, 0);
        bool ok = fxml_parsefile(&t, path.c_str()) == 0;
        benchmark::DoNotOptimize(t.nodecount);
        return ok;  // the process ends: no clean-up to time
    };
    auto pugi = [&] {
        static pugi::xml_document doc;  // never destroyed: the process ends
        return static_cast<bool>(doc.load_file(path.c_str(), pugi::parse_default));
    };
    Range vs_pugi;
    for (int r = 0; r < rounds; ++r) {
        double o, p;
        if (r % 2) {
            o = cold_parse(ours);
            p = cold_parse(pugi);
        } else {
            p = cold_parse(pugi);
            o = cold_parse(ours);
        }
        // pugixml over ours; goal 0.6 lets ours take up to about 1/0.6 ≈ 1.67 times pugixml's time
        // on a cold file.
        vs_pugi.add(p / o);
    }
    vs_pugi.print("cold file: pugixml time / ours", 0.6);
}

// Per-call figures for the message log, in Google Benchmark's usual form.
const std::string &log_1mb()
{
    // Built on first use and shared by the benchmarks, profile and main, so the 1,048,576-byte
    // text is generated once per process.
    static const std::string text = message_log(1 << 20);
    return text;
}

// F times itself in CPU seconds, and UseManualTime on the registrations makes Google Benchmark
// report those figures rather than its wall clock, so F's untimed buffer copy stays out. Bytes
// processed adds one text length per iteration for a throughput column.
template <double (*F)(const std::string &)>
void BM(benchmark::State &state)
{
    const std::string &text = log_1mb();
    for (auto _ : state)
        state.SetIterationTime(F(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM<ours_in_place>)->Name("log_1mb/ours_in_place")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM<ours_copy>)->Name("log_1mb/ours_copy")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM<pugixml_in_place>)->Name("log_1mb/pugixml_in_place")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM<libxml2_memory>)->Name("log_1mb/libxml2")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// --profile=PARSER:DOC parses one document once with one parser and exits,
// for callgrind or perf (e.g. valgrind --tool=callgrind
// --toggle-collect='*ours_in_place*' bench_fxml --profile=ours:log).
int profile(const std::string &what)
{
    // Splits at the first colon; with no colon the document name is empty, so no text is chosen
    // and the usage message is printed. An unknown parser leaves f null and gives the same result.
    size_t colon = what.find(':');
    std::string parser = what.substr(0, colon), name = colon == std::string::npos ? "" : what.substr(colon + 1);
    std::string text = name == "config"     ? small_config()
                       : name == "attrs"    ? attribute_config()
                       : name == "log"      ? log_1mb()
                       : name == "unicode"  ? unicode_log(1 << 20)
                       : name == "big"      ? many_names(50u << 20, 100000)
                                            : std::string();
    double (*f)(const std::string &) = parser == "ours"        ? ours_in_place
                                       : parser == "checked"   ? ours_checked
                                       : parser == "pugixml"   ? pugixml_in_place
                                       : parser == "libxml2"   ? libxml2_memory
                                                               : nullptr;
    if (text.empty() || !f) {
        std::fprintf(stderr, "--profile=ours|checked|pugixml|libxml2:config|attrs|log|unicode|big\n");
        return 2;
    }
    // Outputs are checked before the one timed parse, so a profile is never taken of a parse that
    // read the document differently.
    check_outputs(name.c_str(), text);
    std::printf("%s on %s: %zu bytes, %.3f ms\n", parser.c_str(), name.c_str(), text.size(), f(text) * 1e3);
    return 0;
}

int main(int argc, char **argv)
{
    // --profile must be the only argument; otherwise all arguments go to Google Benchmark, which
    // takes its own flags.
    if (argc == 2 && std::strncmp(argv[1], "--profile=", 10) == 0)
        return profile(argv[1] + 10);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nratios (above 1 means ours is faster, except copy mode):\n");
    // calls scale inversely with document size (2,000 small configurations, 10 of 1 MB, 1 of 50
    // MB), so each batch is large enough to time. The 50 MB case gets fewer rounds and a lower
    // goal.
    warm_ratios("small configuration", small_config(), 2000, 15, 0.7);
    warm_ratios("attribute-heavy configuration with comments", attribute_config(), 500, 15, 0.7);
    warm_ratios("1 MB message log", log_1mb(), 10, 15, 0.7);
    warm_ratios("1 MB message log, mostly non-ASCII text", unicode_log(1 << 20), 10, 15, 0.7);
    // 50u << 20 is 52,428,800 bytes; kept in big so the cold runs read the same text from the
    // file.
    const std::string big = many_names(50u << 20, 100000);
    warm_ratios("50 MB, 100,000 distinct names", big, 1, 7, 0.5);

    // The process id keeps concurrent runs apart; if the file cannot be opened, the cold
    // comparison is skipped.
    std::string path = "/tmp/bench_fxml_" + std::to_string(getpid()) + ".xml";
    if (std::FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(big.data(), 1, big.size(), f);
        std::fclose(f);
        cold_ratio(path, 7);
        // Removed only after all cold rounds, each of which reads it in a new child.
        std::remove(path.c_str());
    }
    return 0;
}
