// First questions with each allocation failing in turn, through the host's
// client and through the pool: nothing leaks, a stranger is never taken for
// an administrator, and no administrator is lost for good (the question
// after a failed load loads again).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alloc_torture.h"
#include "duser_fixture.h"

namespace {

using dusertest::Mode;

class Torture : public dusertest::WithDirectory<::testing::TestWithParam<Mode>> {};

int is_admin(dmap_entry *e, const char *id)
{
    return duser_is_admin_id(e, id, int(std::strlen(id)), nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_P(Torture, AFirstQuestionUnderEachFailedAllocation)
{
    lpool_ctx *pool = nullptr;
    if (GetParam() == Mode::pool) {
        std::string host = dir_->slapd->host() + ":" + std::to_string(dir_->slapd->port());
        ASSERT_EQ(lpool_new(&pool, host.c_str(), nullptr, nullptr, nullptr, nullptr), 0);
    }
    ldap_client *client = hostkit_ldap_client(dir_->hk);
    auto runs = vextest::torture([&](vextest::TortureRun &run) {
        dmap_params *p = dmap_initialize_parameters();
        if (!p)
            return run.injected();
        if (pool)
            p->pool = pool;
        else
            p->ldap_client = client;
        dmap *map = dmap_initialize_domain_map(p, nullptr);
        if (!map)
            return run.injected();
        bool ok = true;
        for (const char *name : {"abc.def", "chain.def"}) {
            dmap_entry *e = nullptr;
            dmap_locate_domain(map, name, int(std::strlen(name)), &e, nullptr, nullptr, nullptr, nullptr, nullptr);
            if (!e) {
                ok = ok && run.injected();
                continue;
            }
            bool abc = std::string(name) == "abc.def";
            // The first question may have to do without what failed...
            int first = is_admin(e, abc ? "hal" : "level4");
            ok = ok && (first == 1 || run.injected());
            // ...but never says yes to a stranger: "xena" is xyz.def's, and
            // recording her under abc.def would make abc.def's xena one.
            ok = ok && is_admin(e, abc ? "xena" : "level5") == 0;
            // One allocation fails in a run: the load after it is whole.
            ok = ok && is_admin(e, abc ? "xena@xyz.def" : "level4") == 1;
            ok = ok && dusertest::loaded(e);
            dmap_release_domain(e, nullptr);
        }
        dmap_dispose_domain_map(map, nullptr);
        return ok;
    });
    runs.print(GetParam() == Mode::pool ? "duser pool" : "duser client");
    EXPECT_GT(runs.failures, 10);
    EXPECT_TRUE(runs.clean()) << runs.bad << " bad runs";
    if (pool)
        lpool_release(pool);
}

INSTANTIATE_TEST_SUITE_P(Duser, Torture, ::testing::Values(Mode::client, Mode::pool), dusertest::mode_name);

}  // namespace
