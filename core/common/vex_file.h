// Reading a whole file through a descriptor, for the families that load a
// file into a block of their own (option files, certificate-map files).
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

// Reads up to `size` bytes; *got short of size means the end of the file
// came first. Returns false on a read error with errno set.
inline bool vex_read_all(int fd, char *buf, std::size_t size, std::size_t *got)
{
    *got = 0;
    while (*got < size) {
        std::size_t want = size - *got;
        if (want > (1u << 30))
            want = 1u << 30;
        auto n = ::read(fd, buf + *got, static_cast<unsigned>(want));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        *got += static_cast<std::size_t>(n);
    }
    return true;
}
