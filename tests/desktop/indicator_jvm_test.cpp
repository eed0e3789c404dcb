// The tray indicator driven from the real JVM through the Linux stand-in:
// requests, the user-interface thread, menus and callbacks into Java.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "jvm_support.h"
#include "kor_standin.h"

using namespace desktoptest;
using namespace std::chrono_literals;

namespace {

constexpr unsigned LDOWN = 0x201, LDBL = 0x203, RDOWN = 0x204, RDBL = 0x206, MOVE = 0x200;

int count_of(const std::vector<std::string> &calls, const std::string &line)
{
    return static_cast<int>(std::count(calls.begin(), calls.end(), line));
}

class Indicator : public ::testing::Test {
protected:
    void SetUp() override
    {
        env = jvm_env();
        kor_standin::reset();
    }

    void TearDown() override
    {
        for (auto &o : made)
            o->disable();
        EXPECT_TRUE(kor_standin::wait_no_ui(10s)) << "the user-interface thread did not end";
        EXPECT_TRUE(kor_standin::icons().empty());
        // Every menu made is freed again: none leaks per rebuild.
        auto calls = kor_standin::calls();
        EXPECT_EQ(count_of(calls, "menu new"), count_of(calls, "menu free"));
        EXPECT_FALSE(jvm_complained()) << jvm_output();
    }

    JavaIndicator &make()
    {
        made.push_back(std::make_unique<JavaIndicator>(env));
        return *made.back();
    }

    // An indicator shown with `image` as its icon id.
    JavaIndicator &shown(jint image, const std::u16string &tip = u"tip")
    {
        JavaIndicator &o = make();
        o.enable(image, tip);
        EXPECT_TRUE(kor_standin::wait_icon(static_cast<std::uint32_t>(image), true, 10s));
        return o;
    }

    void open_menu(std::uint32_t id, kor_standin::menu_state *menu)
    {
        ASSERT_TRUE(kor_standin::click(id, RDOWN, 10, 20));
        ASSERT_TRUE(kor_standin::wait_menu(menu, 10s));
    }

    JNIEnv *env = nullptr;
    std::vector<std::unique_ptr<JavaIndicator>> made;
};

TEST_F(Indicator, EnableAddsOneIconAndASecondEnableUpdatesIt)
{
    JavaIndicator &o = shown(7, u"Hello");
    EXPECT_NE(o.handler(), 0);
    EXPECT_TRUE(kor_standin::wait_call("icon add id=7 flags=7 image=7 tip=Hello", 0s));

    // The update's trace goes to standard output, as the client's logs expect.
    std::fflush(stdout);
    char path[] = "/tmp/kor-stdout-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(1);
    dup2(fd, 1);
    o.enable(9, u"Bye");
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::ifstream in(path);
    std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    EXPECT_EQ(printed, "\nupdatetool Bye\ndump\nupdate 9\n");

    // The icon keeps the id it was added with.
    EXPECT_TRUE(kor_standin::wait_call("icon modify id=7 flags=6 image=9 tip=Bye", 10s));
    ASSERT_EQ(kor_standin::icons().size(), 1u);
    EXPECT_EQ(kor_standin::icons()[0].second.tip, "Bye");
    EXPECT_EQ(count_of(kor_standin::calls(), "ui open"), 1);
}

TEST_F(Indicator, DisableRemovesTheIconAndEndsTheThreadAndEnableStartsAnother)
{
    JavaIndicator &o = shown(7);
    o.disable();
    EXPECT_EQ(o.handler(), 0);  // at once, before the thread has run the removal
    ASSERT_TRUE(kor_standin::wait_call("ui close", 10s));
    EXPECT_TRUE(kor_standin::icons().empty());
    auto calls = kor_standin::calls();
    EXPECT_EQ(count_of(calls, "icon delete id=7"), 1);
    EXPECT_EQ(count_of(calls, "window destroy"), 1);

    o.disable();  // nothing left to remove
    o.enable(8, u"again");
    ASSERT_TRUE(kor_standin::wait_icon(8, true, 10s));
    EXPECT_EQ(count_of(kor_standin::calls(), "ui open"), 2);
    EXPECT_NE(o.handler(), 0);
}

TEST_F(Indicator, DisableThenEnableWhileTheThreadIsBusyKeepsTheNewRecord)
{
    JavaIndicator &o = shown(7);
    jint first = o.handler();
    ASSERT_TRUE(o.setup_popup({u"Open"}, {1}, 0));
    kor_standin::menu_state menu;
    open_menu(7, &menu);  // the thread now sits in the menu: requests wait behind it

    o.disable();
    o.enable(8, u"new");
    jint second = o.handler();
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);

    ASSERT_TRUE(kor_standin::pick(-1));
    ASSERT_TRUE(kor_standin::wait_icon(8, true, 10s));
    ASSERT_TRUE(kor_standin::wait_icon(7, false, 10s));
    // The old record's removal did not clear the new record's handle.
    EXPECT_EQ(o.handler(), second);
    o.disable();
    EXPECT_TRUE(kor_standin::wait_icon(8, false, 10s));
}

TEST_F(Indicator, RightClickCallsBackThenShowsTheMenuAndAPickArrivesOnce)
{
    JavaIndicator &o = shown(7);
    ASSERT_TRUE(o.setup_popup({u"Open", u"", u"Quit"}, {1, 2, 1}, 0));
    kor_standin::menu_state menu;
    open_menu(7, &menu);
    EXPECT_EQ(menu.items, (std::vector<std::string>{"Open", "-", "Quit"}));
    EXPECT_EQ(menu.default_position, 0);
    // The press was reported before the menu opened.
    EXPECT_EQ(o.await_events(1), (std::vector<std::string>{"pressed 1" + ON_UI}));
    EXPECT_TRUE(kor_standin::wait_call("menu track x=10 y=20", 0s));
    EXPECT_EQ(o.mouse_x(), 10);
    EXPECT_EQ(o.mouse_y(), 20);

    ASSERT_TRUE(kor_standin::pick(2));
    // A later click is a fence: a second delivery of the choice would come before it.
    ASSERT_TRUE(kor_standin::click(7, LDOWN, 30, 40));
    EXPECT_EQ(o.await_events(3),
              (std::vector<std::string>{"pressed 1" + ON_UI, "popup 2" + ON_UI, "pressed 0" + ON_UI}));
    EXPECT_EQ(o.mouse_x(), 30);
}

TEST_F(Indicator, ClicksMapToTheirCallbacksAndOtherMouseMessagesDoNothing)
{
    JavaIndicator &o = shown(7);
    ASSERT_TRUE(kor_standin::click(7, MOVE, 99, 99));  // ignored, position not taken
    ASSERT_TRUE(kor_standin::click(7, LDBL, 1, 2));
    ASSERT_TRUE(kor_standin::click(7, RDBL, 3, 4));
    ASSERT_TRUE(kor_standin::click(7, LDOWN, 5, 6));
    EXPECT_EQ(o.await_events(3),
              (std::vector<std::string>{"dblclicked 0" + ON_UI, "dblclicked 1" + ON_UI, "pressed 0" + ON_UI}));
    EXPECT_EQ(o.mouse_x(), 5);
    EXPECT_EQ(o.mouse_y(), 6);
}

TEST_F(Indicator, SetupPopupNeedsARecordAndArraysOfOneLength)
{
    JavaIndicator &o = make();
    EXPECT_FALSE(o.setup_popup({u"A"}, {1}, 0));  // before enable
    o.enable(7, u"tip");
    ASSERT_TRUE(kor_standin::wait_icon(7, true, 10s));
    ASSERT_TRUE(o.setup_popup({u"A", u"B"}, {1, 1}, 1));
    EXPECT_FALSE(o.setup_popup({u"X", u"Y"}, {1}, 0));
    // Types other than text and separator add nothing; the default is a position.
    ASSERT_TRUE(o.setup_popup({u"A", u"skipped", u"C"}, {1, 5, 1}, 1));
    kor_standin::menu_state menu;
    open_menu(7, &menu);
    EXPECT_EQ(menu.items, (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(menu.default_position, 1);
    // The identifier of an item is its index in the arrays.
    ASSERT_TRUE(kor_standin::pick(1));
    EXPECT_EQ(o.await_events(2).back(), "popup 2" + ON_UI);
}

TEST_F(Indicator, RequestsWhileTheMenuIsOpenRunAfterItClosesInOrder)
{
    JavaIndicator &o = shown(7);
    ASSERT_TRUE(o.setup_popup({u"Open"}, {1}, 0));
    kor_standin::menu_state menu;
    open_menu(7, &menu);

    o.enable(9, u"while open");
    ASSERT_TRUE(o.setup_popup({u"Other"}, {1}, 0));
    // The menu's loop dispatches window messages in order: once this click has
    // been delivered, so have the requests before it.
    ASSERT_TRUE(kor_standin::click(7, LDOWN, 1, 1));
    ASSERT_EQ(o.await_events(2).size(), 2u);
    auto calls = kor_standin::calls();
    EXPECT_EQ(count_of(calls, "icon modify id=7 flags=6 image=9 tip=while open"), 0);

    ASSERT_TRUE(kor_standin::pick(0));
    ASSERT_TRUE(kor_standin::wait_call("icon modify id=7 flags=6 image=9 tip=while open", 10s));
    EXPECT_EQ(o.await_events(3).back(), "popup 0" + ON_UI);  // the choice was not lost either
    // The new menu is the one shown next.
    open_menu(7, &menu);
    EXPECT_EQ(menu.items, (std::vector<std::string>{"Other"}));
    ASSERT_TRUE(kor_standin::pick(-1));
}

TEST_F(Indicator, AnExceptionThrownByACallbackIsClearedAndTheThreadGoesOn)
{
    JavaIndicator &o = shown(7);
    o.throw_on("pressed 0");
    ASSERT_TRUE(kor_standin::click(7, LDOWN, 1, 1));
    ASSERT_TRUE(kor_standin::click(7, LDBL, 1, 1));
    // Had the exception stayed pending, -Xcheck:jni would have objected to the
    // next call into Java (see TearDown).
    EXPECT_EQ(o.await_events(2), (std::vector<std::string>{"pressed 0" + ON_UI, "dblclicked 0" + ON_UI}));
}

TEST_F(Indicator, TwoIndicatorsBothShowAndEachGetsItsOwnCallbacks)
{
    JavaIndicator &a = shown(7, u"A");
    JavaIndicator &b = shown(8, u"B");
    EXPECT_NE(a.handler(), b.handler());
    EXPECT_EQ(kor_standin::icons().size(), 2u);
    ASSERT_TRUE(kor_standin::click(8, LDOWN, 1, 1));
    ASSERT_TRUE(kor_standin::click(7, LDBL, 1, 1));
    EXPECT_EQ(b.await_events(1), (std::vector<std::string>{"pressed 0" + ON_UI}));
    EXPECT_EQ(a.await_events(1), (std::vector<std::string>{"dblclicked 0" + ON_UI}));

    a.disable();
    ASSERT_TRUE(kor_standin::wait_icon(7, false, 10s));
    EXPECT_EQ(count_of(kor_standin::calls(), "ui close"), 0);  // b still needs the thread
    EXPECT_EQ(kor_standin::icons().size(), 1u);
}

TEST_F(Indicator, NonAsciiTextReachesTheSystemIntactAndLongTooltipsAreCut)
{
    const std::u16string tip = u"Grüße – 日本 😀";
    JavaIndicator &o = shown(7, tip);
    EXPECT_EQ(kor_standin::icons().at(0).second.tip, "Grüße – 日本 😀");
    ASSERT_TRUE(o.setup_popup({u"Öffnen", u"終了"}, {1, 1}, 0));
    kor_standin::menu_state menu;
    open_menu(7, &menu);
    EXPECT_EQ(menu.items, (std::vector<std::string>{"Öffnen", "終了"}));
    ASSERT_TRUE(kor_standin::pick(-1));

    // 126 units and an emoji (two units) do not fit in 127: the pair is not split.
    std::u16string long_tip(126, u'x');
    long_tip += u"😀 and more";
    o.enable(7, long_tip);
    ASSERT_TRUE(kor_standin::wait_call("icon modify id=7 flags=6 image=7 tip=" + std::string(126, 'x'), 10s));
}

TEST_F(Indicator, LoadImageGivesAHandleForAnIconFileAndMinusOneOtherwise)
{
    JavaIndicator &o = make();
    char ico[] = "/tmp/kor-icon-XXXXXX";
    int fd = mkstemp(ico);
    const char header[] = {0, 0, 1, 0, 1, 0};
    ASSERT_EQ(write(fd, header, sizeof header), static_cast<ssize_t>(sizeof header));
    close(fd);
    char text[] = "/tmp/kor-text-XXXXXX";
    fd = mkstemp(text);
    ASSERT_EQ(write(fd, "hello", 5), 5);
    close(fd);

    jint icon = o.load_image(ico);
    EXPECT_GT(icon, 1);
    EXPECT_EQ(o.load_image(text), -1);  // the system's 1: not a file with icons
    EXPECT_EQ(o.load_image("/tmp/kor-no-such-file.ico"), -1);
    o.free_image(icon);
    EXPECT_TRUE(kor_standin::wait_call("icon free " + std::to_string(icon), 0s));
    unlink(ico);
    unlink(text);
}

TEST_F(Indicator, ManyJavaThreadsTogglingIndicatorsLeaveNothingBehind)
{
    // Java threads of the test program's own making, each enabling and
    // disabling its own indicator; the thread starts and ends under them.
    constexpr int threads = 4, rounds = 25;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            JNIEnv *env = nullptr;
            jvm()->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr);
            {
                JavaIndicator o(env);
                for (int r = 0; r < rounds; ++r) {
                    o.enable(100 + t, u"busy");
                    if (r % 3 == 0)
                        o.setup_popup({u"x"}, {1}, 0);
                    o.disable();
                }
            }
            jvm()->DetachCurrentThread();
        });
    }
    for (auto &w : workers)
        w.join();
    // The last removal ends the thread.
    ASSERT_TRUE(kor_standin::wait_no_ui(10s));
    auto calls = kor_standin::calls();
    EXPECT_GE(count_of(calls, "ui open"), 1);
    EXPECT_EQ(count_of(calls, "ui open"), count_of(calls, "ui close"));
    EXPECT_EQ(count_of(calls, "window new"), count_of(calls, "window destroy"));
    EXPECT_TRUE(kor_standin::icons().empty());
}

}  // namespace
