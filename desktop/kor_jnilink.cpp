// The native methods of com.quentor.im.client.jni.JNILink: idle and activity
// waits, window flashing and stacking, sounds, the shell and the foreground
// window. Each is a synchronous call on the caller's Java thread.
#include <atomic>
#include <cstdint>

#include "kor_internal.h"

namespace {

// Process-wide: 1 active, 0 idle. The process starts active.
std::atomic<int> g_active{1};

constexpr std::uint32_t KOR_ACTIVE_CHECK_MS = 10000;
// Windows' Sleep takes a 32-bit millisecond count; longer intervals are cut to it.
constexpr jint KOR_IDLE_MAX_SECONDS = 4294967;

constexpr std::uint32_t KOR_SND_ASYNC = 0x1;
constexpr std::uint32_t KOR_SND_NODEFAULT = 0x2;
constexpr std::uint32_t KOR_SND_NOSTOP = 0x10;
constexpr std::uint32_t KOR_SND_FILENAME = 0x20000;

constexpr std::intptr_t KOR_HWND_TOP = 0;
constexpr std::intptr_t KOR_HWND_BOTTOM = 1;
constexpr std::intptr_t KOR_HWND_TOPMOST = -1;

// ShellExecute's 0 means the system ran out of memory or resources.
constexpr jint KOR_SE_ERR_OOM = 8;
// ShellExecute's "file not found".
constexpr jint KOR_SE_ERR_FNF = 2;

kor_handle window_titled(JNIEnv *env, jstring title)
{
    // A null title is no title: taken as an empty one it would find any
    // untitled window of the desktop, another program's included.
    if (!title)
        return 0;
    return kor_sys_find_window(kor_jstring_u16(env, title));
}

// Sleeps `ms` at a time until the cursor has stayed where it was.
void wait_until_still(std::uint32_t ms)
{
    int x = 0, y = 0;
    kor_sys_cursor_pos(&x, &y);
    for (;;) {
        kor_sys_sleep_ms(ms);
        int nx = 0, ny = 0;
        kor_sys_cursor_pos(&nx, &ny);
        if (nx == x && ny == y)
            return;
        x = nx;
        y = ny;
    }
}

void play(JNIEnv *env, jstring file, std::uint32_t flags)
{
    kor_sys_play_sound(kor_jstring_u16(env, file), flags);
}

}  // namespace

extern "C" {

// 0 when the user was idle already; 1 after waiting for a still interval.
JNIEXPORT jint JNICALL Java_com_quentor_im_client_jni_JNILink_nativeIsIdle(JNIEnv *, jobject, jint seconds) noexcept
{
    if (g_active == 0)
        return 0;
    // A negative interval would be a wait of weeks once made unsigned.
    if (seconds < 0)
        seconds = 0;
    if (seconds > KOR_IDLE_MAX_SECONDS)
        seconds = KOR_IDLE_MAX_SECONDS;
    wait_until_still(static_cast<std::uint32_t>(seconds) * 1000u);
    g_active = 0;
    return 1;
}

JNIEXPORT jint JNICALL Java_com_quentor_im_client_jni_JNILink_nativeIsActive(JNIEnv *, jobject) noexcept
{
    if (g_active == 1)
        return 0;
    int x = 0, y = 0, nx = 0, ny = 0;
    kor_sys_cursor_pos(&x, &y);
    do {
        kor_sys_sleep_ms(KOR_ACTIVE_CHECK_MS);
        kor_sys_cursor_pos(&nx, &ny);
    } while (nx == x && ny == y);
    g_active = 1;
    return 0;
}

JNIEXPORT void JNICALL Java_com_quentor_im_client_jni_JNILink_nativeBlinkWindow(JNIEnv *env, jobject, jstring title) noexcept
{
    if (kor_handle w = window_titled(env, title))
        kor_sys_window_flash(w);
}

JNIEXPORT void JNICALL Java_com_quentor_im_client_jni_JNILink_nativeAlwaysOnTop(JNIEnv *env, jobject, jstring title) noexcept
{
    if (kor_handle w = window_titled(env, title))
        kor_sys_window_place(w, KOR_HWND_TOPMOST);
}

JNIEXPORT void JNICALL Java_com_quentor_im_client_jni_JNILink_nativeAlwaysOnTopOff(JNIEnv *env, jobject,
                                                                                  jstring title) noexcept
{
    if (kor_handle w = window_titled(env, title)) {
        // The bottom takes it out of the topmost band; then up among the ordinary windows.
        kor_sys_window_place(w, KOR_HWND_BOTTOM);
        kor_sys_window_place(w, KOR_HWND_TOP);
    }
}

JNIEXPORT void JNICALL Java_com_quentor_im_client_jni_JNILink_nativePlaySound(JNIEnv *env, jobject, jstring file) noexcept
{
    play(env, file, KOR_SND_FILENAME | KOR_SND_ASYNC | KOR_SND_NODEFAULT);
}

JNIEXPORT void JNICALL Java_com_quentor_im_client_jni_JNILink_nativePlaySoundStrong(JNIEnv *env, jobject,
                                                                                   jstring file) noexcept
{
    play(env, file, KOR_SND_FILENAME | KOR_SND_ASYNC | KOR_SND_NODEFAULT | KOR_SND_NOSTOP);
}

JNIEXPORT jint JNICALL Java_com_quentor_im_client_jni_JNILink_nativeShellExecute(JNIEnv *env, jobject,
                                                                                jbyteArray file) noexcept
{
    // Without a file there is nothing to open; as an empty text the shell
    // would be asked to open whatever "" means to it.
    if (!file)
        return KOR_SE_ERR_FNF;
    std::string path = kor_jbytes_text(env, file);
    std::intptr_t r = kor_sys_shell_execute(path.c_str());
    if (r > 32)
        return 0;
    return r == 0 ? KOR_SE_ERR_OOM : static_cast<jint>(r);
}

JNIEXPORT jlong JNICALL Java_com_quentor_im_client_jni_JNILink_nativeBringWindowToFront(JNIEnv *env, jobject,
                                                                                       jstring title) noexcept
{
    kor_handle before = kor_sys_foreground();
    if (kor_handle w = window_titled(env, title))
        kor_sys_window_place(w, KOR_HWND_TOP);
    kor_sys_set_foreground(before);
    return kor_handle_to_jlong(before);
}

JNIEXPORT jlong JNICALL Java_com_quentor_im_client_jni_JNILink_nativeSetActiveWindowEx(JNIEnv *, jobject,
                                                                                      jlong window) noexcept
{
    kor_sys_set_foreground(kor_jlong_to_handle(window));
    return 0;
}

JNIEXPORT jlong JNICALL Java_com_quentor_im_client_jni_JNILink_nativeGetActiveWindowEx(JNIEnv *, jobject) noexcept
{
    return kor_handle_to_jlong(kor_sys_foreground());
}

// The version of the old Microsoft native interface this library declares.
JNIEXPORT std::uint32_t RNIGetCompatibleVersion() noexcept
{
    return 0x20000;
}

}  // extern "C"
