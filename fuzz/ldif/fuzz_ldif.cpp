// vexdir's LDIF reader over arbitrary text, in both modes (records without
// changetype refused, or taken as adds). Whatever it reads as entries must
// come back the same when vexdir writes them and reads the writing again.
// Inputs that could name a ":<" URL are left alone: the reader would open
// whatever file they name (the differential test covers URLs).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ldif.h"

namespace {

bool may_name_url(const std::string &text)
{
    // Unfolding only ever takes out line ends and spaces, so with those
    // gone every ":<" the reader could see is still there.
    std::string bare;
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ')
            bare += c;
    return bare.find(":<") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    if (may_name_url(text))
        return 0;
    std::vector<vexdir::LdifChange> changes;
    std::string fault = vexdir::ldif_read_changes(text, false, &changes);
    fuzzsupport::check(fault.empty() || fault.rfind("line ", 0) == 0);

    std::vector<vexdir::LdifChange> records;
    fault = vexdir::ldif_read_changes(text, true, &records);
    fuzzsupport::check(fault.empty() || fault.rfind("line ", 0) == 0);
    if (!fault.empty())
        return 0;
    std::string written;
    std::vector<const vexdir::LdifChange *> entries;
    for (const auto &r : records) {
        fuzzsupport::check(r.line > 0 && !r.type.empty());
        if (r.type != "add")
            continue;
        std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
        for (const auto &c : r.changes)
            attrs.emplace_back(c.attr, c.values);
        written += vexdir::ldif_record(r.dn, attrs);
        entries.push_back(&r);
    }
    std::vector<vexdir::LdifChange> back;
    fuzzsupport::check(vexdir::ldif_read_changes(written, true, &back).empty());
    fuzzsupport::check(back.size() == entries.size());
    for (size_t i = 0; i < back.size(); ++i) {
        fuzzsupport::check(back[i].type == "add" && back[i].dn == entries[i]->dn);
        fuzzsupport::check(back[i].changes.size() == entries[i]->changes.size());
        for (size_t c = 0; c < back[i].changes.size(); ++c) {
            fuzzsupport::check(back[i].changes[c].attr == entries[i]->changes[c].attr);
            fuzzsupport::check(back[i].changes[c].values == entries[i]->changes[c].values);
        }
    }
    return 0;
}
