/*
 * Maps the requested size rounded up to whole pages plus one more page, and makes that last page
 * unreadable; place copies text so that it ends right at that border. Any failure leaves base_
 * null.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "guard_page.h"

namespace fxmltest {

GuardedBlock::GuardedBlock(size_t size)
{
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Size 100 with 4096-byte pages gives readable_ 4096 and total_ 8192.
    readable_ = (size + page - 1) / page * page;
    total_ = readable_ + page;
    void *p = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return;
    base_ = static_cast<char *>(p);
    if (mprotect(base_ + readable_, page, PROT_NONE) != 0) {
        munmap(base_, total_);
        base_ = nullptr;
    }
}

GuardedBlock::~GuardedBlock()
{
    if (base_)
        munmap(base_, total_);
}

char *GuardedBlock::place(const char *text, size_t n)
{
    char *at = base_ + readable_ - n;
    std::memcpy(at, text, n);
    return at;
}

}  // namespace fxmltest
