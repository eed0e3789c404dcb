// The real DLL on Windows (Wine, in a virtual desktop on a private Xvfb),
// driven by a harness that plays the JVM with its own JNI tables. The icon
// must reach the notification area, a click on it must call back, its menu
// must open and a chosen item must come back; the window helpers act on real
// windows. When KOR_SHOT_DIR is set, the harness asks the script that runs it
// for a screenshot while the menu is open (files shot-request / shot-done).
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fake_jni.h"
#include "kor_natives.h"

using namespace std::chrono_literals;

namespace {

constexpr wchar_t KOR_CLASS[] = L"DesktopIndicatorHandlerClass";
constexpr wchar_t KOR_WINDOW[] = L"DesktopIndicatorHandler";

// Waits, bounded, for an effect in another thread or process of the desktop.
template <class Condition>
bool eventually(Condition condition, DWORD limit_ms = 10000)
{
    for (DWORD waited = 0;; waited += 10) {
        if (condition())
            return true;
        if (waited >= limit_ms)
            return false;
        Sleep(10);
    }
}

jint image_of(HICON icon)
{
    return static_cast<jint>(reinterpret_cast<std::intptr_t>(icon));
}

// The notification area answers a modification only for an icon it holds.
bool icon_shown(HWND window, jint id)
{
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = static_cast<UINT>(id);
    return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

// The hidden windows of the library's indicators.
std::vector<HWND> indicator_windows()
{
    std::vector<HWND> out;
    for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, KOR_CLASS, KOR_WINDOW)) != nullptr;)
        out.push_back(w);
    return out;
}

HWND indicator_window_with(jint id)
{
    for (HWND w : indicator_windows())
        if (icon_shown(w, id))
            return w;
    return nullptr;
}

bool class_registered()
{
    WNDCLASSW wc;
    return GetClassInfoW(GetModuleHandleW(L"libkor_Win32.dll"), KOR_CLASS, &wc) != FALSE;
}

using fakejni::disable;
using fakejni::enable;
using fakejni::setup_popup;

HWND open_menu_window()
{
    HWND m = FindWindowW(L"#32768", nullptr);
    return m && IsWindowVisible(m) ? m : nullptr;
}

std::string file_in(const char *dir, const char *name)
{
    return std::string(dir) + "\\" + name;
}

bool file_exists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Asks the script outside for a picture of the screen, and waits for it.
void screenshot()
{
    const char *dir = std::getenv("KOR_SHOT_DIR");
    if (!dir)
        return;
    std::ofstream(file_in(dir, "shot-request")) << "menu open\n";
    EXPECT_TRUE(eventually([&] { return file_exists(file_in(dir, "shot-done")); }, 20000))
        << "no screenshot was taken";
}

class WineTray : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (jobject o : made.all())
            disable(o);
        EXPECT_TRUE(fakejni::wait_detached(10s)) << "the user-interface thread did not end";
        // The thread ends only after it has unregistered its class.
        EXPECT_TRUE(eventually([] { return !class_registered(); }));
        EXPECT_TRUE(indicator_windows().empty());
        EXPECT_EQ(fakejni::global_refs(), 0);
        EXPECT_EQ(fakejni::misuse(), std::vector<std::string>{});
    }
    jobject make() { return made.make(); }
    fakejni::indicators made;
};

TEST_F(WineTray, IconShownClickedAndItsMenuChosenFrom)
{
    jobject o = make();
    jint image = image_of(LoadIconW(nullptr, MAKEINTRESOURCEW(32512)));
    enable(o, image, u"kormux – tray test ✓");
    HWND window = nullptr;
    ASSERT_TRUE(eventually([&] { return (window = indicator_window_with(image)) != nullptr; }))
        << "the icon did not reach the notification area";
    ASSERT_TRUE(setup_popup(o, {u"Öffnen", u"", u"Beenden"}, {1, 2, 1}, 0));

    // Right button down on the icon, at a cursor position of our choosing.
    ASSERT_TRUE(SetCursorPos(300, 200));
    ASSERT_TRUE(PostMessageW(window, WM_USER + 1, static_cast<WPARAM>(image), WM_RBUTTONDOWN));
    EXPECT_EQ(fakejni::await_events(o, 1, 10s), (std::vector<std::string>{"pressed 1 on ui"}));
    HWND menu = nullptr;
    ASSERT_TRUE(eventually([&] { return (menu = open_menu_window()) != nullptr; })) << "the menu did not open";
    jint x = Java_com_quentor_im_client_jni_DesktopIndicator_getMouseX(fakejni::env(), o);
    jint y = Java_com_quentor_im_client_jni_DesktopIndicator_getMouseY(fakejni::env(), o);
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 200);
    screenshot();

    // Down to the first item, down past the separator, and choose.
    PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_EQ(fakejni::await_events(o, 2, 10s), (std::vector<std::string>{"pressed 1 on ui", "popup 2 on ui"}));
    EXPECT_TRUE(eventually([] { return open_menu_window() == nullptr; }));

    disable(o);
    EXPECT_EQ(fakejni::handler_of(o), 0);
    EXPECT_TRUE(eventually([&] { return !IsWindow(window); }));
    EXPECT_FALSE(icon_shown(window, image));
}

TEST_F(WineTray, TwoIndicatorsEachGetTheirIconAndTheThreadRestarts)
{
    jobject a = make();
    jobject b = make();
    jint ia = image_of(LoadIconW(nullptr, MAKEINTRESOURCEW(32512)));
    jint ib = image_of(LoadIconW(nullptr, MAKEINTRESOURCEW(32516)));
    enable(a, ia, u"first");
    enable(b, ib, u"second");
    HWND wa = nullptr, wb = nullptr;
    ASSERT_TRUE(eventually([&] { return (wa = indicator_window_with(ia)) != nullptr; }));
    ASSERT_TRUE(eventually([&] { return (wb = indicator_window_with(ib)) != nullptr; }))
        << "the second indicator got no icon";
    EXPECT_NE(wa, wb);
    PostMessageW(wb, WM_USER + 1, static_cast<WPARAM>(ib), WM_LBUTTONDBLCLK);
    EXPECT_EQ(fakejni::await_events(b, 1, 10s), (std::vector<std::string>{"dblclicked 0 on ui"}));

    disable(a);
    disable(b);
    ASSERT_TRUE(fakejni::wait_detached(10s));
    enable(a, ia, u"again");
    ASSERT_TRUE(eventually([&] { return indicator_window_with(ia) != nullptr; }))
        << "a new thread after the last one ended shows no icon";
}

class WineLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 200, 100, nullptr,
                                 nullptr, nullptr, nullptr);
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override { DestroyWindow(window); }

    void call(void(JNICALL *native)(JNIEnv *, jobject, jstring), const wchar_t *text)
    {
        jstring s = fakejni::new_string(reinterpret_cast<const char16_t *>(text));
        native(fakejni::env(), nullptr, s);
        fakejni::free_object(s);
    }

    static constexpr const wchar_t *title = L"kor helper window ☺";
    HWND window = nullptr;
};

bool topmost(HWND w)
{
    return (GetWindowLongW(w, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
}

TEST_F(WineLink, TopmostOnAndOffAndBlinkOnTheWindowWithThatTitle)
{
    call(Java_com_quentor_im_client_jni_JNILink_nativeAlwaysOnTop, title);
    EXPECT_TRUE(topmost(window));
    call(Java_com_quentor_im_client_jni_JNILink_nativeAlwaysOnTopOff, title);
    EXPECT_FALSE(topmost(window));
    call(Java_com_quentor_im_client_jni_JNILink_nativeBlinkWindow, title);
    call(Java_com_quentor_im_client_jni_JNILink_nativeAlwaysOnTop, L"no window has this title");
    EXPECT_FALSE(topmost(window));
}

// The top-level windows now in the topmost band.
std::vector<HWND> topmost_windows()
{
    std::vector<HWND> out;
    EnumWindows(
        [](HWND w, LPARAM list) {
            if (topmost(w))
                reinterpret_cast<std::vector<HWND> *>(list)->push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

// An empty title would name any untitled window of the desktop, ours or one
// of the system's; null names none.
TEST_F(WineLink, ANullTitleOrFileActsOnNothing)
{
    HWND untitled = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 200, 100,
                                    nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(untitled, nullptr);
    const std::vector<HWND> before = topmost_windows();
    Java_com_quentor_im_client_jni_JNILink_nativeAlwaysOnTop(fakejni::env(), nullptr, nullptr);
    EXPECT_EQ(topmost_windows(), before);

    SetWindowPos(untitled, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ASSERT_TRUE(topmost(untitled));
    Java_com_quentor_im_client_jni_JNILink_nativeAlwaysOnTopOff(fakejni::env(), nullptr, nullptr);
    EXPECT_TRUE(topmost(untitled));
    Java_com_quentor_im_client_jni_JNILink_nativeBlinkWindow(fakejni::env(), nullptr, nullptr);

    HWND front = GetForegroundWindow();
    jlong was = Java_com_quentor_im_client_jni_JNILink_nativeBringWindowToFront(fakejni::env(), nullptr, nullptr);
    EXPECT_EQ(was, static_cast<jlong>(static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(front))));
    EXPECT_EQ(GetForegroundWindow(), front);

    EXPECT_EQ(Java_com_quentor_im_client_jni_JNILink_nativeShellExecute(fakejni::env(), nullptr, nullptr), 2);
    DestroyWindow(untitled);
}

TEST_F(WineLink, ForegroundIsReadSetAndKeptAcrossBringToFront)
{
    HWND other = CreateWindowExW(0, L"STATIC", L"kor other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 300, 50, 200, 100,
                                 nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    auto as_jlong = [](HWND w) { return static_cast<jlong>(static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(w))); };
    // Only the low 32 bits of the argument name the window.
    EXPECT_EQ(Java_com_quentor_im_client_jni_JNILink_nativeSetActiveWindowEx(
                  fakejni::env(), nullptr, (jlong{0x5a5a} << 32) | (as_jlong(other) & 0xFFFFFFFF)),
              0);
    EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == other; }));
    EXPECT_EQ(Java_com_quentor_im_client_jni_JNILink_nativeGetActiveWindowEx(fakejni::env(), nullptr), as_jlong(other));

    jstring s = fakejni::new_string(reinterpret_cast<const char16_t *>(title));
    jlong before = Java_com_quentor_im_client_jni_JNILink_nativeBringWindowToFront(fakejni::env(), nullptr, s);
    fakejni::free_object(s);
    EXPECT_EQ(before, as_jlong(other));
    EXPECT_EQ(GetForegroundWindow(), other);
    DestroyWindow(other);
}

TEST_F(WineLink, IconsShellSoundsIdleAndVersion)
{
    // A 1x1 icon file, a file that is no icon, and no file.
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    std::string ico = std::string(dir) + "kor-test.ico", text = std::string(dir) + "kor-test.txt";
    {
        const unsigned char bytes[] = {
            0, 0, 1, 0, 1, 0,                                                   // header: icon, one image
            1, 1, 0, 0, 1, 0, 32, 0, 48, 0, 0, 0, 22, 0, 0, 0,                 // 1x1, 32 bits, 48 bytes at 22
            40, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0,       // BITMAPINFOHEADER, height x2
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
            0, 0, 255, 255,                                                     // one red pixel
            0, 0, 0, 0,                                                         // AND mask row
        };
        std::ofstream(ico, std::ios::binary).write(reinterpret_cast<const char *>(bytes), sizeof bytes);
        std::ofstream(text) << "not an icon";
    }
    auto load = [](const std::string &path) {
        jbyteArray b = fakejni::new_bytes(path);
        jint r = Java_com_quentor_im_client_jni_DesktopIndicator_nativeLoadImage(fakejni::env(), nullptr, b);
        fakejni::free_object(b);
        return r;
    };
    jint icon = load(ico);
    EXPECT_NE(icon, -1);
    EXPECT_EQ(load(text), -1);
    EXPECT_EQ(load(std::string(dir) + "kor-no-such.ico"), -1);
    Java_com_quentor_im_client_jni_DesktopIndicator_nativeFreeImage(fakejni::env(), nullptr, icon);

    jbyteArray missing = fakejni::new_bytes(std::string(dir) + "kor-no-such-document.txt");
    jint shell = Java_com_quentor_im_client_jni_JNILink_nativeShellExecute(fakejni::env(), nullptr, missing);
    fakejni::free_object(missing);
    EXPECT_GT(shell, 0);
    EXPECT_LE(shell, 32);

    // No sound device here: both return at once all the same.
    call(Java_com_quentor_im_client_jni_JNILink_nativePlaySound, L"C:\\no-such-sound.wav");
    call(Java_com_quentor_im_client_jni_JNILink_nativePlaySoundStrong, L"C:\\no-such-sound.wav");

    // Nothing moves the pointer: a zero interval finds the user idle at once.
    EXPECT_EQ(Java_com_quentor_im_client_jni_JNILink_nativeIsIdle(fakejni::env(), nullptr, 0), 1);
    EXPECT_EQ(Java_com_quentor_im_client_jni_JNILink_nativeIsIdle(fakejni::env(), nullptr, 0), 0);
    EXPECT_EQ(RNIGetCompatibleVersion(), 0x20000u);
    DeleteFileA(ico.c_str());
    DeleteFileA(text.c_str());
}

}  // namespace

// Run inside Wine's explorer, whose exit status is its own: the result also
// goes to the file the script names.
int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    if (const char *path = std::getenv("KOR_RESULT_FILE"))
        std::ofstream(path) << rc << "\n";
    return rc;
}
