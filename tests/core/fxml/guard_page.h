// Memory whose end borders a page that cannot be read, so a parser that
// reads one byte past its input stops the test at once, also where no
// AddressSanitizer runs (the Windows build under Wine).
#pragma once

#include <cstddef>

namespace fxmltest {

class GuardedBlock {
public:
    // Room for texts of up to `size` bytes.
    explicit GuardedBlock(size_t size);
    ~GuardedBlock();
    GuardedBlock(const GuardedBlock &) = delete;
    GuardedBlock &operator=(const GuardedBlock &) = delete;

    bool ok() const { return base_ != nullptr; }
    // Copies `n` bytes so that they end right before the unreadable page,
    // and returns where they start.
    char *place(const char *text, size_t n);

private:
    char *base_ = nullptr;
    size_t readable_ = 0;
    size_t total_ = 0;
};

}  // namespace fxmltest
