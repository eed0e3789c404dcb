// auth and modify: a credential check as the messaging server makes it, and
// LDIF change records applied through the pool, stopping at the first one
// the directory refuses.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "session.h"
#include "vexcore/b64.h"

namespace vexdir {

namespace {

// One change record of an LDIF file.
struct Record {
    int line = 0;  // where its "dn:" stands
    std::string dn;
    std::string type;  // add, modify, delete
    struct Change {
        int32_t op = 0;  // 0 add, 1 delete, 2 replace
        std::string attr;
        std::vector<std::string> values;
    };
    std::vector<Change> changes;
};

// "attr: value" or "attr:: base64"; false when the line is neither.
bool split_line(const std::string &line, std::string *attr, std::string *value)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    *attr = line.substr(0, colon);
    bool b64 = colon + 1 < line.size() && line[colon + 1] == ':';
    size_t at = colon + (b64 ? 2 : 1);
    while (at < line.size() && line[at] == ' ')
        ++at;
    std::string text = line.substr(at);
    if (!b64) {
        *value = text;
        return true;
    }
    std::vector<char> out(text.size() + 4);
    int n = 0;
    if (b64_decode(text.c_str(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()), &n) != 0)
        return false;
    value->assign(out.data(), static_cast<size_t>(n));
    return true;
}

// Unfolds the text into (line number, line) pairs; comments dropped.
std::vector<std::pair<int, std::string>> logical_lines(const std::string &text)
{
    std::vector<std::pair<int, std::string>> out;
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        if (!raw.empty() && raw[0] == ' ' && !out.empty() && !out.back().second.empty()) {
            out.back().second += raw.substr(1);
            continue;
        }
        if (!raw.empty() && raw[0] == '#')
            continue;
        out.emplace_back(number, raw);
    }
    return out;
}

// Reads the records; "" or what is wrong, with its line.
std::string parse_records(const std::string &text, std::vector<Record> *records)
{
    Record r;
    Record::Change *change = nullptr;
    auto flush = [&]() {
        if (!r.dn.empty())
            records->push_back(r);
        r = Record();
        change = nullptr;
    };
    for (const auto &[number, line] : logical_lines(text)) {
        std::string where = "line " + std::to_string(number) + ": ";
        if (line.empty()) {
            flush();
            continue;
        }
        if (line == "-") {
            change = nullptr;
            continue;
        }
        std::string attr, value;
        if (!split_line(line, &attr, &value))
            return where + "not an LDIF line";
        if (r.dn.empty()) {
            if (attr != "dn")
                return where + "a change record starts with dn:";
            r.dn = value;
            r.line = number;
            continue;
        }
        if (r.type.empty()) {
            if (attr != "changetype" || (value != "add" && value != "modify" && value != "delete"))
                return where + "changetype: add, modify or delete expected";
            r.type = value;
            continue;
        }
        if (r.type == "delete")
            return where + "a delete record has nothing after its changetype";
        if (r.type == "modify" && !change) {
            int32_t op = attr == "add" ? 0 : attr == "delete" ? 1 : attr == "replace" ? 2 : -1;
            if (op < 0)
                return where + "add:, delete: or replace: expected";
            r.changes.push_back({op, value, {}});
            change = &r.changes.back();
            continue;
        }
        if (r.type == "modify") {
            if (attr != change->attr)
                return where + "a value of '" + change->attr + "' expected";
            change->values.push_back(value);
            continue;
        }
        // add: attribute values, grouped by attribute.
        if (r.changes.empty() || r.changes.back().attr != attr)
            r.changes.push_back({0, attr, {}});
        r.changes.back().values.push_back(value);
    }
    flush();
    return "";
}

int apply(Session &session, const Record &r)
{
    // The pool's records point into these; values keep their lengths, so
    // a value decoded from base64 may hold any byte.
    std::vector<std::vector<const char *>> values(r.changes.size());
    std::vector<std::vector<uint32_t>> lengths(r.changes.size());
    std::vector<lpool_mod> mods;
    for (size_t i = 0; i < r.changes.size(); ++i) {
        for (const auto &v : r.changes[i].values) {
            values[i].push_back(v.data());
            lengths[i].push_back(static_cast<uint32_t>(v.size()));
        }
        values[i].push_back(nullptr);
        mods.push_back({r.changes[i].op, r.changes[i].attr.c_str(), values[i].data(), lengths[i].data()});
    }
    mods.push_back({0, nullptr, nullptr, nullptr});
    lpool_actconf conf = session.actconf();
    int lderr = -1;
    if (r.type == "delete")
        lpool_delete(session.pool(), &lderr, nullptr, r.dn.c_str(), &conf, nullptr, nullptr, nullptr, nullptr);
    else if (r.type == "add")
        lpool_add(session.pool(), &lderr, nullptr, r.dn.c_str(), mods.data(), &conf, nullptr, nullptr, nullptr, nullptr);
    else
        lpool_modify(session.pool(), &lderr, nullptr, r.dn.c_str(), mods.data(), &conf, nullptr, nullptr, nullptr,
                     nullptr);
    return lderr;
}

}  // namespace

int run_auth(const Settings &s)
{
    // The password is the checked DN's, from the same sources as a bind
    // password; the pool itself needs no credentials for a check.
    Settings asking = s;
    asking.bind_dn = s.auth_dn;
    std::string password;
    std::string why = find_password(asking, &password);
    if (!why.empty())
        return report(EXIT_USAGE, why);
    Settings pool_settings = s;
    pool_settings.bind_dn.clear();
    int status = 0;
    auto session = Session::open(pool_settings, s.hosts, 0, &why, &status);
    if (!session)
        return report(status, why);
    int lderr = -1;
    lpool_auth(session->pool(), &lderr, nullptr, s.auth_dn.c_str(), password.c_str(), nullptr, nullptr, nullptr,
               nullptr);
    if (lderr != 0)
        return report(EXIT_DIRECTORY, "auth failed for '" + s.auth_dn + "': " + session->describe(lderr));
    std::printf("'%s': credentials accepted\n", s.auth_dn.c_str());
    return EXIT_OK;
}

int run_modify(const Settings &s)
{
    std::string text;
    if (!s.dump_file.empty() && s.dump_file != "-") {
        if (!read_whole_file(s.dump_file, &text))
            return report(EXIT_USAGE, "cannot read '" + s.dump_file + "': " + std::strerror(errno));
    } else {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    std::vector<Record> records;
    std::string why = parse_records(text, &records);
    if (!why.empty())
        return report(EXIT_USAGE, why);
    int status = 0;
    auto session = Session::open(s, s.hosts, 0, &why, &status);
    if (!session)
        return report(status, why);
    for (const Record &r : records) {
        int lderr = apply(*session, r);
        if (lderr != 0)
            return report(EXIT_DIRECTORY, "line " + std::to_string(r.line) + ": " + r.type + " of '" + r.dn +
                                              "' refused: " + session->describe(lderr));
        std::printf("%s '%s'\n", r.type == "add" ? "added" : r.type == "delete" ? "deleted" : "modified",
                    r.dn.c_str());
    }
    return EXIT_OK;
}

}  // namespace vexdir
