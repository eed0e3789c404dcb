// What a benchmark hands to `scripts/bench --report`: besides its own lines
// for people, one line per measure that begins "BENCH " and carries a JSON
// record, so the report never scrapes the human text.
//
//   BENCH {"id": "threads.mutex", "what": "...", "unit": "ns", "ratio": "ours/peer time",
//          "ours": [per round], "peer": [per round], "ratios": [per round]}
//   BENCH_SERIES {"id": "lpool.latency", "x": [...], "series": {"pool": [...], "libldap": [...]}}
//
// The per-round ratios are taken within each round (the two sides timed back
// to back), so their median and range are what the report shows.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace bench {

inline std::string json_text(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) >= 0x20)
            out += c;
    }
    return out + "\"";
}

inline std::string json_list(const std::vector<double> &v)
{
    std::string out = "[";
    char buf[40];
    for (size_t i = 0; i < v.size(); ++i) {
        // JSON has no NaN or infinity: a figure that could not be formed is null.
        if (std::isfinite(v[i]))
            std::snprintf(buf, sizeof buf, "%s%.6g", i ? ", " : "", v[i]);
        else
            std::snprintf(buf, sizeof buf, "%snull", i ? ", " : "");
        out += buf;
    }
    return out + "]";
}

// `ratio` says how the ratio is formed ("ours/peer time", "ours/peer rate"...).
inline void emit(const char *id, const char *what, const char *unit, const char *ratio, const std::vector<double> &ours,
                 const std::vector<double> &peer, const std::vector<double> &ratios)
{
    std::printf("BENCH {\"id\": %s, \"what\": %s, \"unit\": %s, \"ratio\": %s, \"ours\": %s, \"peer\": %s, "
                "\"ratios\": %s}\n",
                json_text(id).c_str(), json_text(what).c_str(), json_text(unit).c_str(), json_text(ratio).c_str(),
                json_list(ours).c_str(), json_list(peer).c_str(), json_list(ratios).c_str());
    std::fflush(stdout);
}

// A curve for a plot: y values of each named series over the same x values.
inline void emit_series(const char *id, const char *x_label, const char *y_label, const std::vector<double> &x,
                        const std::vector<std::pair<std::string, std::vector<double>>> &series)
{
    std::string s;
    for (const auto &[name, ys] : series)
        s += (s.empty() ? "" : ", ") + json_text(name) + ": " + json_list(ys);
    std::printf("BENCH_SERIES {\"id\": %s, \"x_label\": %s, \"y_label\": %s, \"x\": %s, \"series\": {%s}}\n",
                json_text(id).c_str(), json_text(x_label).c_str(), json_text(y_label).c_str(), json_list(x).c_str(),
                s.c_str());
    std::fflush(stdout);
}

// --quick anywhere on the command line: fewer rounds for a first look.
inline bool quick(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--quick") == 0)
            return true;
    return false;
}

}  // namespace bench
