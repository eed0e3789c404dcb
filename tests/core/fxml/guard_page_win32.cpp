/*
 * VirtualAlloc reserves and commits the rounded-up pages plus one more, and VirtualProtect makes
 * the last page inaccessible; base_ stays null if either call fails, and place copies text to end
 * at that page.
 */
#include <windows.h>

#include <cstring>

#include "guard_page.h"

namespace fxmltest {

GuardedBlock::GuardedBlock(size_t size)
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    size_t page = info.dwPageSize;
    readable_ = (size + page - 1) / page * page;
    total_ = readable_ + page;
    base_ = static_cast<char *>(VirtualAlloc(nullptr, total_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    if (base_ && !VirtualProtect(base_ + readable_, page, PAGE_NOACCESS, &old)) {
        VirtualFree(base_, 0, MEM_RELEASE);
        base_ = nullptr;
    }
}

GuardedBlock::~GuardedBlock()
{
    if (base_)
        VirtualFree(base_, 0, MEM_RELEASE);
}

char *GuardedBlock::place(const char *text, size_t n)
{
    // n must not exceed readable_, or the copy would start before base_.
    char *at = base_ + readable_ - n;
    std::memcpy(at, text, n);
    return at;
}

}  // namespace fxmltest
