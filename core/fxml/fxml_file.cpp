// Reading a whole document from a file or standard input.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fxml_internal.h"
#include "vex_memory.h"

namespace {

constexpr size_t kFirstBuffer = 8193;  // 8 KB and a terminator
constexpr size_t kLeastFree = 1024;

int read_error(fxml_tree *tree, const char *path, int code)
{
    tree->error.code = code;
    tree->error.kind = 2;
    fxml::set_message(&tree->error, "error reading '%s': %s (%d)", path ? path : "stdin", std::strerror(code), code);
    return -1;
}

// The whole stream into one block, terminated; *size gets its length.
// Returns 0 or an error number.
int read_all(std::FILE *f, char **block, size_t *size)
{
    size_t capacity = kFirstBuffer, used = 0;
    char *buf = static_cast<char *>(vex_alloc(nullptr, capacity));
    if (!buf)
        return ENOMEM;
    for (;;) {
        if (capacity - 1 - used < kLeastFree) {
            size_t grown_size = (capacity - 1) * 2 + 1;
            char *grown = static_cast<char *>(vex_realloc(nullptr, buf, grown_size));
            if (!grown) {
                vex_free(nullptr, buf);
                return ENOMEM;
            }
            buf = grown;
            capacity = grown_size;
        }
        size_t n = std::fread(buf + used, 1, capacity - 1 - used, f);
        used += n;
        if (n == 0) {
            if (std::ferror(f)) {
                int code = errno ? errno : EIO;
                vex_free(nullptr, buf);
                return code;
            }
            break;
        }
    }
    // Giving back the unused tail is worth a try; keeping it is no failure.
    if (char *fitted = static_cast<char *>(vex_realloc(nullptr, buf, used + 1)))
        buf = fitted;
    buf[used] = '\0';
    *block = buf;
    *size = used;
    return 0;
}

}  // namespace

extern "C" int fxml_parsefile(fxml_tree *tree, const char *path)
{
    if (tree->buffer) {
        fxml::set_message(&tree->error, "Tree already owns a parsed buffer\n");
        return -1;
    }
    std::FILE *f = stdin;
    if (path) {
        errno = 0;
        f = std::fopen(path, "rb");
        if (!f)
            return read_error(tree, path, errno ? errno : ENOENT);
    } else {
        fxml::stdin_binary();
    }
    char *text = nullptr;
    size_t length = 0;
    errno = 0;
    int code = read_all(f, &text, &length);
    if (path)
        std::fclose(f);
    if (code)
        return read_error(tree, path, code);
    tree->buffer = text;
    return fxml::parse_in_place(tree, text, length);
}
