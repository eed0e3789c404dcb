// A private slapd holding the domain-map directory with the administrator
// groups of duser.ldif, and domain maps over it in each of the three ways a
// host runs them: its own LDAP client (recorded), the pool synchronously,
// the pool asynchronously on a hostkit dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "completion.h"
#include "dmap/dmap_internal.h"
#include "hostkit/hostkit.h"
#include "map_fixture.h"
#include "vexcore/duser.h"
#include "vexcore/lpool.h"

namespace dusertest {

enum class Mode { client, pool, async_pool };

inline std::string mode_name(const ::testing::TestParamInfo<Mode> &info)
{
    switch (info.param) {
    case Mode::client: return "Client";
    case Mode::pool: return "Pool";
    default: return "AsyncPool";
    }
}

inline std::string duser_ldif()
{
    std::ifstream in(VEX_DUSER_LDIF);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A suite sharing one started directory among its tests (`Base`: the
// GoogleTest class, parameterised or not). A suite that overrides SetUp
// calls this one's first.
template <typename Base>
class WithDirectory : public Base {
protected:
    static void SetUpTestSuite() { dir_ = new dmaptest::Directory(vextest::SlapdData::domains_schema1, duser_ldif()); }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(dir_->hk, nullptr) << dir_->why; }

    static inline dmaptest::Directory *dir_ = nullptr;
};

using vextest::Completion;

enum class Ask { dn, id };

// One domain map in one mode. `glue` replaces hostkit's for the map (not for
// the pool) when a test needs to fail its blocks.
class Site {
public:
    Site(dmaptest::Directory *dir, Mode mode, int debug_level = 0, const async_glue *glue = nullptr)
        : mode_(mode), recorder_(hostkit_ldap_client(dir->hk))
    {
        dmap_params *p = dmap_initialize_parameters();
        p->print_fn = dmaptest::Printer::print;
        p->debug_level = debug_level;
        if (mode == Mode::client) {
            p->ldap_client = recorder_.client();
        } else {
            std::string host = dir->slapd->host() + ":" + std::to_string(dir->slapd->port());
            if (lpool_new(&pool_, host.c_str(), nullptr, nullptr, nullptr, nullptr) != 0)
                return;
            p->pool = pool_;
        }
        if (mode == Mode::async_pool) {
            hostkit_engine_config config{};
            config.threads = 2;
            engine_ = hostkit_engine_new(&config);
            lpool_setsocket(pool_, const_cast<async_glue *>(hostkit_glue()));
            p->glue = glue ? glue : hostkit_glue();
            disp_ = hostkit_dispatcher_new(engine_);
        }
        map_ = dmap_initialize_domain_map(p, &printer_);
    }
    ~Site()
    {
        if (disp_) {
            EXPECT_EQ(hostkit_dispatcher_wait(disp_, 5000), 0);
            hostkit_dispatcher_release(disp_);
        }
        if (map_)
            dmap_dispose_domain_map(map_, &printer_);
        if (pool_)
            lpool_release(pool_);
        if (engine_)
            hostkit_engine_destroy(engine_);
    }
    Site(const Site &) = delete;
    Site &operator=(const Site &) = delete;

    dmap *map() const { return map_; }
    GDisp *disp() const { return disp_; }
    async_engine *engine() const { return engine_; }
    lpool_ctx *pool() const { return pool_; }
    dmaptest::RecordingClient &recorder() { return recorder_; }
    dmaptest::Printer &printer() { return printer_; }
    Completion &completion() { return done_; }

    // A domain entry by name, with one reference (null on failure).
    dmap_entry *domain(const std::string &name)
    {
        dmap_entry *e = nullptr;
        dmap_locate_domain(map_, name.data(), int(name.size()), &e, &printer_, nullptr, nullptr, nullptr, nullptr);
        return e;
    }

    // A question asked the way the mode asks it: the answer, after checking
    // that the callback ran once and what the call returned.
    int ask(dmap_entry *e, Ask kind, const std::string &text)
    {
        auto fn = kind == Ask::dn ? duser_is_admin_dn : duser_is_admin_id;
        int answer = -1;
        int before = done_.count();
        int rc = fn(e, text.data(), int(text.size()), &printer_, disp_, Completion::done, &done_, &answer);
        EXPECT_TRUE(done_.wait_for(before + 1)) << "no callback for " << text;
        EXPECT_EQ(done_.count(), before + 1) << "one callback per question";
        if (mode_ == Mode::async_pool)
            EXPECT_EQ(rc, 0) << "an asynchronous call returns 0";
        else
            EXPECT_EQ(rc, answer);
        return answer;
    }

private:
    Mode mode_;
    dmaptest::RecordingClient recorder_;
    dmaptest::Printer printer_;
    lpool_ctx *pool_ = nullptr;
    async_engine *engine_ = nullptr;
    GDisp *disp_ = nullptr;
    dmap *map_ = nullptr;
    Completion done_;
};

inline bool loaded(const dmap_entry *e) { return e->admins_loaded.load() == 1; }

}  // namespace dusertest
