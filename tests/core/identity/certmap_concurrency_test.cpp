// Mappings on many threads at once, synchronous and asynchronous, while the
// default mapper is replaced and released under them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "certmap_files.h"
#include "certmap_fixture.h"
#include "vexcore/certmap.h"
#include "vexcore/lpool.h"

namespace {

using certmaptest::Certificates;
using certmaptest::directory;
using certmaptest::TempDir;

// The map file: one map named one for the first test CA, whose empty dncomps makes the mapping
// skip the DN search and whose filtercomps CN builds the search filter from the subject's CN.
const std::string kFilter = std::string("certmap one ") + certmaptest::kIssuerOne + "\none:dncomps\none:filtercomps CN\n";

class CertmapThreads : public ::testing::Test {
protected:
    // A directory that failed to start fails every test here, with its reason; otherwise params_
    // gets the base DN, a pool on the directory's hosts and a log that drops every message, and
    // goes through hostkit_cert_setparams before any test copies it.
    void SetUp() override
    {
        ASSERT_TRUE(directory().hk) << directory().why;
        ASSERT_EQ(lpool_new(&pool_, directory().hosts().c_str(), nullptr, nullptr, nullptr, nullptr), 0);
        params_.basedn = "o=internet";
        params_.lpool = pool_;
        params_.log = &quiet_;
        hostkit_cert_setparams(&params_);
    }
    // Runs after each test body, which has already released its mappers.
    void TearDown() override { lpool_release(pool_); }

    // Log callback that discards every message, so quiet_ silences the mapper.
    static void ignore(logcx *, int, const char *, va_list) {}

    lpool_ctx *pool_ = nullptr;
    certmap_params params_{};
    logcx quiet_{&CertmapThreads::ignore};
    TempDir files_;
};

// Four threads share one mapper: odd-numbered threads map asynchronously through their own
// dispatcher on the shared engine, even ones synchronously, and each maps 15 times, alternating
// two certificates.
TEST_F(CertmapThreads, SynchronousAndAsynchronousMappingsAtOnce)
{
    async_engine *engine = hostkit_engine_new(nullptr);
    ASSERT_NE(engine, nullptr);
    // Set before any thread starts, since the asynchronous threads pass the same glue in their
    // parameters.
    lpool_setsocket(pool_, const_cast<async_glue *>(hostkit_glue()));
    certmapper *me = certmap_new(files_.write("c", kFilter).c_str(), &params_);
    ASSERT_NE(me, nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is copied so each thread keeps its own index; the rest is shared by reference.
        threads.emplace_back([&, t] {
            const bool async = t % 2 == 1;
            GDisp *disp = async ? hostkit_dispatcher_new(engine) : nullptr;
            struct Done {
                std::atomic<int> calls{0};
            } done;
            // A copy per thread, so the callback, its argument, glue and dispatcher stay with the
            // thread and the fixture's params_ is left untouched.
            certmap_params p = params_;
            p.callback = [](void *arg) { ++static_cast<Done *>(arg)->calls; };
            p.cb_arg = &done;
            if (async) {
                p.glue = hostkit_glue();
                p.disp = disp;
            }
            for (int i = 0; i < 15; ++i) {
                char *uid = nullptr;
                // Even i maps "alice" and expects "alice"; odd i maps "abc" and expects "a+b+c".
                certmap_certtouid(me, &p, nullptr, Certificates::get()[i % 2 ? "abc" : "alice"], &uid, nullptr);
                if (disp && hostkit_dispatcher_wait(disp, 10000) != 0)
                    ++wrong;
                // After mapping i the callback must have run exactly i + 1 times, that is once per
                // mapping, and in the asynchronous case before the wait returned.
                if (done.calls.load() != i + 1 || !uid || std::string(uid) != (i % 2 ? "a+b+c" : "alice"))
                    ++wrong;
                // Freed through the same mapper on every pass, whether or not a uid came back.
                certmap_freeuid(me, uid);
            }
            if (disp)
                hostkit_dispatcher_release(disp);
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Released only after every thread has joined, then the engine.
    certmap_release(me);
    hostkit_engine_destroy(engine);
}

// One thread 200 times makes a mapper, makes it the default and releases it, while two threads map
// through the null mapper, that is through whatever default exists at that moment.
TEST_F(CertmapThreads, TheDefaultMapperReplacedUnderRunningMappings)
{
    std::string path = files_.write("c", kFilter);
    std::atomic<bool> stop{false};
    std::atomic<int> mapped{0}, wrong{0};
    std::thread swapper([&] {
        for (int i = 0; i < 200; ++i) {
            certmapper *me = certmap_new(path.c_str(), &params_);
            certmap_setdefault(me);
            std::this_thread::yield();
            certmap_release(me);  // the last reference: clears the default
        }
        // Set only after the last release, so the users keep mapping across every swap.
        stop = true;
    });
    std::vector<std::thread> users;
    for (int t = 0; t < 2; ++t) {
        users.emplace_back([&] {
            while (!stop) {
                char *uid = nullptr;
                certmap_certtouid(nullptr, &params_, nullptr, Certificates::get()["alice"], &uid, nullptr);
                // With no default at that moment no uid comes back; only the uids that do come
                // back are checked.
                if (uid) {
                    if (std::string(uid) != "alice")
                        ++wrong;
                    ++mapped;
                }
                // The identifier came from the library's default context, as every mapper here uses.
                certmap_freeuid(nullptr, uid);
            }
        });
    }
    swapper.join();
    for (auto &t : users)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Only printed, since the count may be zero when no mapping ever met a default.
    std::printf("%d mappings through a default mapper\n", mapped.load());
}

}  // namespace
