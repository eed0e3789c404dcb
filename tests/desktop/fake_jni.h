// A stand-in for the JVM where there is none (under Wine) or where one would
// blind the tool (ThreadSanitizer): its own JNIEnv and JavaVM tables with the
// few functions libkor_Win32 uses. Every other slot traps, naming its number,
// so a call the harness does not know is a loud failure, not a quiet one.
// Objects are the harness's own; an exception raised by a callback stays
// pending per thread like the JVM's, and a JNI call made while one is pending
// is counted as misuse, as -Xcheck:jni would report it.
#pragma once

#include <jni.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace fakejni {

JNIEnv *env();  // the same table serves every thread
JavaVM *vm();

jstring new_string(const std::u16string &text);
jbyteArray new_bytes(const std::string &bytes);
jintArray new_ints(const std::vector<jint> &values);
jobjectArray new_strings(const std::vector<std::u16string> &texts);
void free_object(jobject o);

// A DesktopIndicator: its field "handler" and recorded callbacks, each as
// "pressed 1 on ui" when it ran on an attached daemon thread.
jobject new_indicator();
jint handler_of(jobject indicator);
// The indicators one test makes, freed with it.
class indicators {
public:
    indicators() = default;
    indicators(const indicators &) = delete;
    indicators &operator=(const indicators &) = delete;
    ~indicators();
    jobject make();
    const std::vector<jobject> &all() const { return made_; }

private:
    std::vector<jobject> made_;
};
// The callback whose event text equals `event` raises an exception.
void throw_on(jobject indicator, const std::string &event);
// The events so far, once there are `count` or after `limit`.
std::vector<std::string> await_events(jobject indicator, std::size_t count, std::chrono::milliseconds limit);

// The indicator's native methods called as the JVM would, with harness objects.
void enable(jobject indicator, jint image, const std::u16string &tooltip);
void disable(jobject indicator);
bool setup_popup(jobject indicator, const std::vector<std::u16string> &items, const std::vector<jint> &types,
                 jint default_item);

// Counters the tests hold to balance.
int global_refs();
int attached_threads();
// Waits until no thread is attached.
bool wait_detached(std::chrono::milliseconds limit);
// JNI calls made with an exception pending, described.
std::vector<std::string> misuse();

}  // namespace fakejni
