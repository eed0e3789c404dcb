// Reading the answer to a request just written, for the library's own
// request-reply users (the pool's synchronous exchanges).
#pragma once

#include <cstddef>
#include <cstdint>

// As tsock_read, but waits for the socket before the first receive: the
// answer cannot be there yet, and a receive tried first only fails with
// "would block" (one system call of four in each exchange).
ptrdiff_t tsock_read_reply(intptr_t sock, void *buf, std::size_t len, int64_t deadline);
