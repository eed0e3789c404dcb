// One Java VM per test process, made on first use with -Xcheck:jni, and thin
// C++ handles on the test classes DesktopIndicator and JNILink (tests/java).
// Everything the VM prints goes through a hook into jvm_output(), so a test
// can hold -Xcheck:jni to silence.
#pragma once

#include <jni.h>

#include <optional>
#include <string>
#include <vector>

namespace desktoptest {

JNIEnv *jvm_env();
JavaVM *jvm();
std::string jvm_output();
// True when -Xcheck:jni has warned or failed anything so far.
bool jvm_complained();

jstring new_jstring(JNIEnv *env, const std::u16string &text);
jbyteArray new_jbytes(JNIEnv *env, const std::string &bytes);
// Text of a pending Java exception (and clears it), or "" when none is pending.
std::string take_exception(JNIEnv *env);

// What the callbacks of the UI thread look like in the recorded events.
inline const std::string ON_UI = " on DesktopIndicator UI (daemon)";

class JavaIndicator {
public:
    explicit JavaIndicator(JNIEnv *env);
    ~JavaIndicator();
    JavaIndicator(const JavaIndicator &) = delete;
    JavaIndicator &operator=(const JavaIndicator &) = delete;

    void enable(jint image, const std::u16string &tooltip);
    void disable();
    bool setup_popup(const std::vector<std::u16string> &items, const std::vector<jint> &types, jint default_item);
    jint load_image(const std::string &path);
    void free_image(jint image);
    jint mouse_x();
    jint mouse_y();
    jint handler();
    void throw_on(const std::string &event);
    // The events so far, once there are `count` of them or after 10 seconds.
    std::vector<std::string> await_events(int count);

private:
    jmethodID method(const char *name, const char *sig);
    JNIEnv *env_;
    jclass cls_;
    jobject obj_;
};

class JavaLink {
public:
    explicit JavaLink(JNIEnv *env);
    jint is_idle(jint seconds);
    jint is_active();
    // Without a text (std::nullopt) Java passes null.
    void blink(const std::optional<std::u16string> &title);
    void always_on_top(const std::optional<std::u16string> &title);
    void always_on_top_off(const std::optional<std::u16string> &title);
    void play_sound(const std::u16string &file);
    void play_sound_strong(const std::u16string &file);
    jint shell_execute(const std::optional<std::string> &file);
    jlong bring_to_front(const std::optional<std::u16string> &title);
    jlong set_active(jlong window);
    jlong get_active();

private:
    jmethodID method(const char *name, const char *sig);
    void call_title(const char *name, const std::optional<std::u16string> &title);
    JNIEnv *env_;
    jclass cls_;
};

}  // namespace desktoptest
