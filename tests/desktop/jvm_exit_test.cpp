// The VM shuts down with an indicator still shown: the user-interface thread
// is a daemon, so DestroyJavaVM does not wait for it. A program of its own,
// for a VM cannot be made again in the same process.
#include <gtest/gtest.h>

#include <chrono>

#include "jvm_support.h"
#include "kor_standin.h"

using namespace std::chrono_literals;

TEST(JvmExit, DestroyingTheVmWithAnIndicatorShownDoesNotHang)
{
    JNIEnv *env = desktoptest::jvm_env();
    {
        desktoptest::JavaIndicator o(env);
        o.enable(7, u"still here");
        ASSERT_TRUE(kor_standin::wait_icon(7, true, 10s));
        ASSERT_NE(o.handler(), 0);
    }
    EXPECT_FALSE(desktoptest::jvm_complained()) << desktoptest::jvm_output();
    // The test's time limit catches a hang here.
    EXPECT_EQ(desktoptest::jvm()->DestroyJavaVM(), JNI_OK);
}
