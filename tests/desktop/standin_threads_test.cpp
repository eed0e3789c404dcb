// The user-interface thread under load, without a JVM (which would blind
// ThreadSanitizer): the harness's own JNI tables over the Linux stand-in.
// Nothing may be left behind: references, attached threads, windows, menus.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "fake_jni.h"
#include "kor_standin.h"

using namespace std::chrono_literals;

namespace {

// Counts exact matches, so TearDown can pair each open with its close.
int count_of(const std::vector<std::string> &calls, const std::string &line)
{
    return static_cast<int>(std::count(calls.begin(), calls.end(), line));
}

using fakejni::disable;
using fakejni::enable;
using fakejni::setup_popup;

class StandinThreads : public ::testing::Test {
protected:
    void SetUp() override { kor_standin::reset(); }
    // Every check below runs after the user-interface thread has ended, because counts taken while
    // it is still shutting down could differ for a moment.
    void TearDown() override
    {
        // ASSERT stops the checks that follow from judging a thread that is still alive.
        ASSERT_TRUE(kor_standin::wait_no_ui(10s));
        ASSERT_TRUE(fakejni::wait_detached(10s));
        EXPECT_EQ(fakejni::global_refs(), 0);
        EXPECT_EQ(fakejni::misuse(), std::vector<std::string>{});
        auto calls = kor_standin::calls();
        EXPECT_EQ(count_of(calls, "ui open"), count_of(calls, "ui close"));
        EXPECT_EQ(count_of(calls, "window new"), count_of(calls, "window destroy"));
        EXPECT_EQ(count_of(calls, "menu new"), count_of(calls, "menu free"));
        EXPECT_TRUE(kor_standin::icons().empty());
    }
    // `made` keeps every object it creates, and each one is checked on its own.
    jobject make() { return made.make(); }
    fakejni::indicators made;
};

TEST_F(StandinThreads, JavaThreadsTogglingIndicatorsWhileTheIconsAreClicked)
{
    // Four Java threads, each toggling its own indicator 200 times, with the same number of icons
    // for the clicker to hit.
    constexpr int threads = 4, rounds = 200;
    std::vector<jobject> objects;
    for (int t = 0; t < threads; ++t)
        objects.push_back(make());
    std::atomic<bool> done{false};
    // Clicks land on whichever icons are up at the moment, menus included.
    std::thread clicker([&] {
        // These are click messages; 0x204 is the one the open-menu test uses to bring up the
        // popup.
        unsigned messages[] = {0x201, 0x203, 0x204, 0x206};
        for (int i = 0; !done; ++i) {
            // Icon ids 100 to 103 match the images the workers enable, so each click finds
            // whichever of them is up at that moment, if any.
            kor_standin::click(100 + i % threads, messages[i % 4], i, i);
            kor_standin::menu_state menu;
            // The menu opens only if that icon has a popup and is still up, so the wait lasts 1
            // ms; the pick alternates between 0 and -1.
            if (messages[i % 4] == 0x204 && kor_standin::wait_menu(&menu, 1ms))
                kor_standin::pick(i % 2 ? 0 : -1);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                enable(objects[t], 100 + t, u"busy");
                // A popup on every third round, so menus appear and vanish while other indicators
                // are toggled.
                if (r % 3 == 0)
                    setup_popup(objects[t], {u"a", u"", u"b"}, {1, 2, 1}, 0);
                enable(objects[t], 100 + t, u"updated");
                disable(objects[t]);
            }
        });
    }
    for (auto &w : workers)
        w.join();
    // The clicker stops before any verdict: a joinable thread would abort the run.
    bool ui_gone = kor_standin::wait_no_ui(10s);
    // Set only after the wait, so clicks keep landing until the thread is gone.
    done = true;
    clicker.join();
    ASSERT_TRUE(ui_gone);
    for (jobject o : objects)
        EXPECT_EQ(fakejni::handler_of(o), 0);
}

// A disable and an enable while the first icon's menu is still open must not lose the handle the
// enable gave: closing the menu removes icon 7, and icon 8 stays with the second handle.
TEST_F(StandinThreads, DisableThenEnableBehindAnOpenMenuKeepsTheNewHandle)
{
    jobject o = make();
    enable(o, 7, u"first");
    ASSERT_TRUE(kor_standin::wait_icon(7, true, 10s));
    ASSERT_TRUE(setup_popup(o, {u"x"}, {1}, 0));
    ASSERT_TRUE(kor_standin::click(7, 0x204, 0, 0));
    kor_standin::menu_state menu;
    ASSERT_TRUE(kor_standin::wait_menu(&menu, 10s));
    disable(o);
    enable(o, 8, u"second");
    jint second = fakejni::handler_of(o);
    ASSERT_NE(second, 0);
    ASSERT_TRUE(kor_standin::pick(-1));
    ASSERT_TRUE(kor_standin::wait_icon(7, false, 10s));
    ASSERT_TRUE(kor_standin::wait_icon(8, true, 10s));
    EXPECT_EQ(fakejni::handler_of(o), second);
    disable(o);
}

TEST_F(StandinThreads, CallbacksRunOnTheAttachedDaemonAndAThrowIsCleared)
{
    jobject o = make();
    enable(o, 7, u"tip");
    ASSERT_TRUE(kor_standin::wait_icon(7, true, 10s));
    // Both indicators' work shares a single attached daemon thread.
    EXPECT_EQ(fakejni::attached_threads(), 1);
    // The callback for the first press throws; the double-click must still be delivered
    // afterwards.
    fakejni::throw_on(o, "pressed 0");
    ASSERT_TRUE(kor_standin::click(7, 0x201, 0, 0));
    ASSERT_TRUE(kor_standin::click(7, 0x206, 0, 0));
    // A pending exception would make the second call misuse (see TearDown).
    EXPECT_EQ(fakejni::await_events(o, 2, 10s), (std::vector<std::string>{"pressed 0 on ui", "dblclicked 1 on ui"}));
    disable(o);
}

}  // namespace
