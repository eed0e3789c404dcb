// The window, sound and shell helpers of JNILink driven from the real JVM
// through the Linux stand-in; the idle waits on the stand-in's clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "jvm_support.h"
#include "kor_standin.h"

extern "C" std::uint32_t RNIGetCompatibleVersion();

using namespace desktoptest;
using namespace std::chrono_literals;

namespace {

std::string hex(kor_standin::handle h)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(h));
    return buf;
}

class Link : public ::testing::Test {
protected:
    void SetUp() override { kor_standin::reset(); }
    void TearDown() override { EXPECT_FALSE(jvm_complained()) << jvm_output(); }
    JavaLink link{jvm_env()};
};

// The activity state lives for the whole process, so its story is one test.
TEST_F(Link, IdleAndActiveWaitForTheMouseOnWholeIntervals)
{
    kor_standin::use_virtual_clock({{3000, 5, 5}, {25000, 9, 9}});
    EXPECT_EQ(link.is_active(), 0);  // a fresh process is active: no wait
    EXPECT_EQ(kor_standin::virtual_now_ms(), 0u);

    // Moved during the first interval, still during the second.
    EXPECT_EQ(link.is_idle(5), 1);
    EXPECT_EQ(kor_standin::virtual_now_ms(), 10000u);
    EXPECT_EQ(link.is_idle(5), 0);  // idle already
    EXPECT_EQ(kor_standin::virtual_now_ms(), 10000u);

    // Checks every 10 seconds; the move at 25 s is seen at the check at 30 s.
    EXPECT_EQ(link.is_active(), 0);
    EXPECT_EQ(kor_standin::virtual_now_ms(), 30000u);
    EXPECT_EQ(link.is_active(), 0);
    EXPECT_EQ(kor_standin::virtual_now_ms(), 30000u);

    // A negative interval is taken as none, not as weeks of sleep.
    EXPECT_EQ(link.is_idle(-1), 1);
    EXPECT_EQ(kor_standin::virtual_now_ms(), 30000u);
}

TEST_F(Link, WindowHelpersActOnTheWindowWithThatExactTitle)
{
    const std::u16string title = u"Chat – Zoë";
    kor_standin::handle w = kor_standin::add_window(title);
    link.blink(title);
    link.always_on_top(title);
    link.always_on_top_off(title);
    EXPECT_EQ(kor_standin::calls(), (std::vector<std::string>{
                                        "flash window=" + hex(w),
                                        "place window=" + hex(w) + " after=-1",
                                        "place window=" + hex(w) + " after=1",
                                        "place window=" + hex(w) + " after=0",
                                    }));
    kor_standin::reset();
    for (auto other : {u"Chat – Zoe", u"Chat", u""}) {
        link.blink(other);
        link.always_on_top(other);
        link.always_on_top_off(other);
    }
    EXPECT_TRUE(kor_standin::calls().empty());
}

TEST_F(Link, ANullTitleFindsNoWindowNotEvenAnUntitledOne)
{
    kor_standin::handle untitled = kor_standin::add_window(u"");
    kor_standin::handle front = kor_standin::add_window(u"front");
    kor_standin::set_foreground(front);
    link.blink(std::nullopt);
    link.always_on_top(std::nullopt);
    link.always_on_top_off(std::nullopt);
    EXPECT_EQ(link.bring_to_front(std::nullopt), static_cast<jlong>(front));
    EXPECT_EQ(kor_standin::foreground(), front);
    EXPECT_EQ(kor_standin::calls(), (std::vector<std::string>{"foreground " + hex(front)}));
    // An empty title is a title: it names the untitled window.
    kor_standin::reset();
    untitled = kor_standin::add_window(u"");
    link.blink(u"");
    EXPECT_EQ(kor_standin::calls(), (std::vector<std::string>{"flash window=" + hex(untitled)}));
}

TEST_F(Link, BringToFrontRaisesTheWindowAndKeepsTheForeground)
{
    kor_standin::handle front = kor_standin::add_window(u"front");
    kor_standin::handle back = kor_standin::add_window(u"back");
    kor_standin::set_foreground(front);
    EXPECT_EQ(link.bring_to_front(u"back"), static_cast<jlong>(front));
    EXPECT_EQ(kor_standin::foreground(), front);
    EXPECT_EQ(kor_standin::calls(),
              (std::vector<std::string>{"place window=" + hex(back) + " after=0", "foreground " + hex(front)}));
}

TEST_F(Link, ForegroundHandlesCrossAsSignExtended32BitValues)
{
    kor_standin::set_foreground(0x80001234u);
    EXPECT_EQ(link.get_active(), static_cast<jlong>(static_cast<std::int32_t>(0x80001234u)));
    EXPECT_LT(link.get_active(), 0);

    kor_standin::handle w = kor_standin::add_window(u"target");
    // Only the low 32 bits name the window.
    EXPECT_EQ(link.set_active((jlong{0x1234} << 32) | static_cast<jlong>(w)), 0);
    EXPECT_EQ(kor_standin::foreground(), w);
}

TEST_F(Link, SoundsPlayAsynchronouslyWithTheirFlags)
{
    link.play_sound(u"C:\\Sounds\\nachricht-ü.wav");
    link.play_sound_strong(u"ring.wav");
    EXPECT_EQ(kor_standin::calls(), (std::vector<std::string>{"sound flags=0x20003 file=C:\\Sounds\\nachricht-ü.wav",
                                                              "sound flags=0x20013 file=ring.wav"}));
}

TEST_F(Link, ShellExecuteGivesZeroOnSuccessAndTheErrorOtherwise)
{
    char file[] = "/tmp/kor-shell-XXXXXX";
    close(mkstemp(file));
    EXPECT_EQ(link.shell_execute(file), 0);
    EXPECT_EQ(link.shell_execute("/tmp/kor-no-such-file.txt"), 2);
    struct {
        std::intptr_t system;
        jint expected;
    } cases[] = {{33, 0}, {32, 32}, {31, 31}, {5, 5}, {0, 8}};  // 0 is out of memory, not success
    for (auto c : cases) {
        kor_standin::next_shell_result(c.system);
        EXPECT_EQ(link.shell_execute(file), c.expected) << "system result " << c.system;
    }
    unlink(file);
    // No file at all is a file not found, and the shell is not asked.
    kor_standin::reset();
    EXPECT_EQ(link.shell_execute(std::nullopt), 2);
    EXPECT_TRUE(kor_standin::calls().empty());
}

TEST_F(Link, TheLibraryDeclaresItsNativeInterfaceVersion)
{
    EXPECT_EQ(RNIGetCompatibleVersion(), 0x20000u);
}

}  // namespace
