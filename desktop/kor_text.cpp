// Texts at the JNI boundary. Java strings are taken as UTF-16, which is what
// the wide Windows calls want, so no character is lost on the way.
#include "kor_internal.h"

std::u16string kor_jstring_u16(JNIEnv *env, jstring s)
{
    if (!s)
        return {};
    jsize n = env->GetStringLength(s);
    std::u16string out(static_cast<std::size_t>(n), u'\0');
    env->GetStringRegion(s, 0, n, reinterpret_cast<jchar *>(out.data()));
    return out;
}

std::string kor_u16_utf8(const std::u16string &s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        bool high = c >= 0xD800 && c <= 0xDBFF;
        if (high && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // a lone surrogate has no UTF-8 form
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string kor_jbytes_text(JNIEnv *env, jbyteArray bytes)
{
    if (!bytes)
        return {};
    jsize n = env->GetArrayLength(bytes);
    std::string out(static_cast<std::size_t>(n), '\0');  // std::string keeps the terminator beyond
    env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte *>(out.data()));
    return out;
}

std::u16string kor_tooltip_cut(std::u16string tip)
{
    if (tip.size() > KOR_TOOLTIP_MAX) {
        std::size_t n = KOR_TOOLTIP_MAX;
        if (tip[n - 1] >= 0xD800 && tip[n - 1] <= 0xDBFF)
            --n;  // never half a surrogate pair
        tip.resize(n);
    }
    return tip;
}
