#include "ldif.h"

#include <vector>

#include "vexcore/b64.h"

namespace vexdir {

namespace {

// OpenLDAP's tools fold at this width, counting the continuation's space.
constexpr size_t line_width = 78;

bool safe_char(unsigned char c)
{
    return c != 0 && c != '\n' && c != '\r' && c < 0x80;
}

std::string base64(std::string_view bytes)
{
    int length = 0;
    b64_encode(bytes.data(), static_cast<int>(bytes.size()), nullptr, 0, &length);
    std::vector<char> out(static_cast<size_t>(length) + 1);
    if (b64_encode(bytes.data(), static_cast<int>(bytes.size()), out.data(), out.size(), &length) != 0)
        return "";
    return std::string(out.data(), static_cast<size_t>(length));
}

std::string fold(const std::string &line)
{
    if (line.size() <= line_width)
        return line + "\n";
    std::string out = line.substr(0, line_width) + "\n";
    for (size_t at = line_width; at < line.size(); at += line_width - 1)
        out += " " + line.substr(at, line_width - 1) + "\n";
    return out;
}

}  // namespace

bool ldif_safe(std::string_view value)
{
    if (value.empty())
        return true;
    unsigned char first = static_cast<unsigned char>(value.front());
    if (first == ' ' || first == ':' || first == '<' || value.back() == ' ')
        return false;
    for (char c : value)
        if (!safe_char(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::string ldif_line(std::string_view name, std::string_view value)
{
    std::string line(name);
    if (value.empty())
        line += ":";
    else if (ldif_safe(value))
        line.append(": ").append(value);
    else
        line += ":: " + base64(value);
    return fold(line);
}

std::string ldif_entry(const lpool_entry *entry)
{
    const char *dn = nullptr;
    int dnlen = 0, numattr = 0;
    if (lpool_entry_info(entry, &dn, &dnlen, &numattr, nullptr, nullptr) != 0)
        return "";
    std::string out = ldif_line("dn", std::string_view(dn, static_cast<size_t>(dnlen)));
    for (int i = 1; i <= numattr; ++i) {
        const char *name = nullptr;
        int namelen = 0;
        const char *const *values = nullptr;
        const uint32_t *lengths = nullptr;
        if (lpool_attr_info(entry, i, &name, &namelen, &values, &lengths) != 0)
            break;
        std::string_view n(name, static_cast<size_t>(namelen));
        for (size_t v = 0; values[v]; ++v)
            out += ldif_line(n, std::string_view(values[v], lengths[v]));
    }
    return out + "\n";
}

}  // namespace vexdir
