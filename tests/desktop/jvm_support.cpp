/*
 * Starts one Java VM per process on first use, with -Xcheck:jni on, the test classes on its class
 * path and this program's directory on its library path, and copies everything the VM prints into
 * a buffer that the tests search for complaints. JavaIndicator wraps a DesktopIndicator object,
 * and JavaLink wraps the static JNILink class. Each wrapper calls its class's native methods
 * through JNI as Java code would. Each call made through CHECKED or CHECKED_VOID then takes any
 * pending Java exception, clearing it and failing the test with its text. JavaIndicator holds its
 * class and object as global references and frees them in its destructor, while references made
 * within a call are deleted before it returns.
 */
#include "jvm_support.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "process.h"

namespace desktoptest {

namespace {

// Guards g_output, which the VM appends to from whatever thread prints and jvm_output reads from
// the test thread.
std::mutex g_output_lock;
std::string g_output;
// Set only by create_vm, which jvm() runs at most once.
JavaVM *g_vm;

// The VM calls this for each message in place of vfprintf; the text is recorded and then still
// printed to the stream the VM chose.
jint JNICALL capture_output(FILE *stream, const char *format, va_list args)
{
    // The argument list is read twice, by vsnprintf and then by vfprintf, and a va_list may not be
    // reused after being consumed, so the first pass reads a copy.
    va_list copy;
    va_copy(copy, args);
    char buffer[4096];
    int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    {
        std::lock_guard<std::mutex> guard(g_output_lock);
        // vsnprintf returns the full length it wanted, not what fit: a 5000-character message
        // stores 4095 characters, the buffer less its terminator, and a negative (failed) result
        // stores nothing.
        g_output.append(buffer, n < 0 ? 0 : std::min<std::size_t>(n, sizeof buffer - 1));
    }
    return std::vfprintf(stream, format, args);
}

void create_vm()
{
    std::string classpath = std::string("-Djava.class.path=") + DESKTOP_TEST_CLASSES;
    std::string libpath = "-Djava.library.path=" + vextest::own_directory();
    JavaVMOption options[] = {
        {const_cast<char *>(classpath.c_str()), nullptr},
        {const_cast<char *>(libpath.c_str()), nullptr},
        {const_cast<char *>("-Xcheck:jni"), nullptr},
        {const_cast<char *>("-Xmx64m"), nullptr},
        {const_cast<char *>("vfprintf"), reinterpret_cast<void *>(capture_output)},
    };
    // Zero-initialised, so ignoreUnrecognized is false and a misspelt option makes creation fail
    // instead of being skipped.
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = sizeof options / sizeof options[0];
    args.options = options;
    JNIEnv *env = nullptr;
    // No test can run without a VM, so failure ends the process; the env returned here goes unused
    // because jvm_env asks for it again.
    if (JNI_CreateJavaVM(&g_vm, reinterpret_cast<void **>(&env), &args) != JNI_OK) {
        std::fprintf(stderr, "the Java VM did not start\n");
        std::abort();
    }
}

jclass find_class(JNIEnv *env, const char *name)
{
    // FindClass leaves an exception pending on failure; take_exception reads and clears it for the
    // message.
    jclass cls = env->FindClass(name);
    if (!cls) {
        std::fprintf(stderr, "class %s: %s\n", name, take_exception(env).c_str());
        std::abort();
    }
    // The local reference dies with the current frame; the wrappers keep the class across calls,
    // so it is promoted to a global one.
    auto global = static_cast<jclass>(env->NewGlobalRef(cls));
    env->DeleteLocalRef(cls);
    return global;
}

// The test classes are ours: a missing method is a broken build, not a test result.
jmethodID must_exist(JNIEnv *env, jmethodID m, const char *name)
{
    if (!m) {
        std::fprintf(stderr, "method %s: %s\n", name, take_exception(env).c_str());
        std::abort();
    }
    return m;
}

}  // namespace

JavaVM *jvm()
{
    static std::once_flag once;
    // Concurrent first callers wait here, and only one VM is made, because a process cannot create
    // a second one.
    std::call_once(once, create_vm);
    return g_vm;
}

JNIEnv *jvm_env()
{
    JNIEnv *env = nullptr;
    // GetEnv gives an env only to a thread attached to the VM and leaves it null otherwise, so
    // worker threads must attach first, as the many-threads test does.
    jvm()->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_8);
    return env;
}

std::string jvm_output()
{
    std::lock_guard<std::mutex> guard(g_output_lock);
    return g_output;
}

bool jvm_complained()
{
    std::string out = jvm_output();
    // A plain substring search over everything printed since start, so one -Xcheck:jni warning
    // makes this true for every later check in the process.
    return out.find("WARNING") != std::string::npos || out.find("FATAL") != std::string::npos;
}

jstring new_jstring(JNIEnv *env, const std::u16string &text)
{
    // char16_t and jchar are both 16-bit UTF-16 units, so the text passes unchanged, surrogate
    // pairs included.
    return env->NewString(reinterpret_cast<const jchar *>(text.data()), static_cast<jsize>(text.size()));
}

jbyteArray new_jbytes(JNIEnv *env, const std::string &bytes)
{
    jbyteArray a = env->NewByteArray(static_cast<jsize>(bytes.size()));
    env->SetByteArrayRegion(a, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<const jbyte *>(bytes.data()));
    return a;
}

std::string take_exception(JNIEnv *env)
{
    // Returns an empty string when nothing is pending, which is what the CHECKED macros compare
    // against.
    jthrowable t = env->ExceptionOccurred();
    if (!t)
        return "";
    // Cleared before calling toString, since JNI calls other than the exception functions are not
    // allowed while an exception is pending.
    env->ExceptionClear();
    jclass cls = env->GetObjectClass(t);
    jmethodID to_string = env->GetMethodID(cls, "toString", "()Ljava/lang/String;");
    auto text = static_cast<jstring>(env->CallObjectMethod(t, to_string));
    const char *utf = env->GetStringUTFChars(text, nullptr);
    std::string out = utf ? utf : "?";
    env->ReleaseStringUTFChars(text, utf);
    env->DeleteLocalRef(text);
    env->DeleteLocalRef(cls);
    env->DeleteLocalRef(t);
    return out;
}

// Each call checks that no Java exception came back.
#define CHECKED(expr)                                            \
    [&] {                                                        \
        auto result_ = (expr);                                   \
        EXPECT_EQ(take_exception(env_), "") << #expr;            \
        return result_;                                          \
    }()
// Same check as CHECKED for calls with no result; both expect a member env_ in scope.
#define CHECKED_VOID(expr)                                       \
    do {                                                         \
        expr;                                                    \
        EXPECT_EQ(take_exception(env_), "") << #expr;            \
    } while (0)

// Each wrapper finds the class itself and holds its own global reference, then builds the object
// with its no-argument constructor.
JavaIndicator::JavaIndicator(JNIEnv *env) : env_(env)
{
    cls_ = find_class(env, "com/quentor/im/client/jni/DesktopIndicator");
    jobject local = env->NewObject(cls_, method("<init>", "()V"));
    obj_ = env->NewGlobalRef(local);
    env->DeleteLocalRef(local);
}

JavaIndicator::~JavaIndicator()
{
    env_->DeleteGlobalRef(obj_);
    env_->DeleteGlobalRef(cls_);
}

// Looked up on every call; a missing method aborts the process rather than failing one test.
jmethodID JavaIndicator::method(const char *name, const char *sig)
{
    return must_exist(env_, env_->GetMethodID(cls_, name, sig), name);
}

void JavaIndicator::enable(jint image, const std::u16string &tooltip)
{
    jstring tip = new_jstring(env_, tooltip);
    CHECKED_VOID(env_->CallVoidMethod(obj_, method("nativeEnable", "(ILjava/lang/String;)V"), image, tip));
    env_->DeleteLocalRef(tip);
}

void JavaIndicator::disable()
{
    CHECKED_VOID(env_->CallVoidMethod(obj_, method("nativeDisable", "()V")));
}

bool JavaIndicator::setup_popup(const std::vector<std::u16string> &items, const std::vector<jint> &types,
                                jint default_item)
{
    // The element class for the String[] argument, released with the arrays below.
    jclass string_cls = env_->FindClass("java/lang/String");
    jobjectArray a = env_->NewObjectArray(static_cast<jsize>(items.size()), string_cls, nullptr);
    for (std::size_t i = 0; i < items.size(); ++i) {
        jstring s = new_jstring(env_, items[i]);
        env_->SetObjectArrayElement(a, static_cast<jsize>(i), s);
        env_->DeleteLocalRef(s);
    }
    jintArray t = env_->NewIntArray(static_cast<jsize>(types.size()));
    env_->SetIntArrayRegion(t, 0, static_cast<jsize>(types.size()), types.data());
    // The Java boolean is turned into a C++ one by comparing with JNI_TRUE.
    jboolean ok = CHECKED(
        env_->CallBooleanMethod(obj_, method("nativeSetupPopup", "([Ljava/lang/String;[II)Z"), a, t, default_item));
    env_->DeleteLocalRef(t);
    env_->DeleteLocalRef(a);
    env_->DeleteLocalRef(string_cls);
    return ok == JNI_TRUE;
}

jint JavaIndicator::load_image(const std::string &path)
{
    jbyteArray bytes = new_jbytes(env_, path);
    jint r = CHECKED(env_->CallIntMethod(obj_, method("nativeLoadImage", "([B)I"), bytes));
    env_->DeleteLocalRef(bytes);
    return r;
}

void JavaIndicator::free_image(jint image)
{
    CHECKED_VOID(env_->CallVoidMethod(obj_, method("nativeFreeImage", "(I)V"), image));
}

jint JavaIndicator::mouse_x()
{
    return CHECKED(env_->CallIntMethod(obj_, method("getMouseX", "()I")));
}

jint JavaIndicator::mouse_y()
{
    return CHECKED(env_->CallIntMethod(obj_, method("getMouseY", "()I")));
}

jint JavaIndicator::handler()
{
    return CHECKED(env_->CallIntMethod(obj_, method("handler", "()I")));
}

void JavaIndicator::throw_on(const std::string &event)
{
    jstring s = env_->NewStringUTF(event.c_str());
    CHECKED_VOID(env_->CallVoidMethod(obj_, method("throwOn", "(Ljava/lang/String;)V"), s));
    env_->DeleteLocalRef(s);
}

std::vector<std::string> JavaIndicator::await_events(int count)
{
    auto a = static_cast<jobjectArray>(
        CHECKED(env_->CallObjectMethod(obj_, method("awaitEvents", "(IJ)[Ljava/lang/String;"), count, jlong{10000})));
    std::vector<std::string> out;
    // A null array yields an empty vector, and deleting a null local reference is allowed.
    for (jsize i = 0; a && i < env_->GetArrayLength(a); ++i) {
        auto s = static_cast<jstring>(env_->GetObjectArrayElement(a, i));
        const char *utf = env_->GetStringUTFChars(s, nullptr);
        out.emplace_back(utf);
        env_->ReleaseStringUTFChars(s, utf);
        env_->DeleteLocalRef(s);
    }
    env_->DeleteLocalRef(a);
    return out;
}

JavaLink::JavaLink(JNIEnv *env) : env_(env), cls_(find_class(env, "com/quentor/im/client/jni/JNILink")) {}

jmethodID JavaLink::method(const char *name, const char *sig)
{
    return must_exist(env_, env_->GetStaticMethodID(cls_, name, sig), name);
}

jint JavaLink::is_idle(jint seconds)
{
    return CHECKED(env_->CallStaticIntMethod(cls_, method("nativeIsIdle", "(I)I"), seconds));
}

jint JavaLink::is_active()
{
    return CHECKED(env_->CallStaticIntMethod(cls_, method("nativeIsActive", "()I")));
}

void JavaLink::call_title(const char *name, const std::optional<std::u16string> &title)
{
    // An empty optional passes Java null, so tests can call the native methods with a null
    // argument.
    jstring s = title ? new_jstring(env_, *title) : nullptr;
    CHECKED_VOID(env_->CallStaticVoidMethod(cls_, method(name, "(Ljava/lang/String;)V"), s));
    if (s)
        env_->DeleteLocalRef(s);
}

void JavaLink::blink(const std::optional<std::u16string> &title) { call_title("nativeBlinkWindow", title); }
void JavaLink::always_on_top(const std::optional<std::u16string> &title) { call_title("nativeAlwaysOnTop", title); }
void JavaLink::always_on_top_off(const std::optional<std::u16string> &title)
{
    call_title("nativeAlwaysOnTopOff", title);
}
// The string converts to a present optional, so these calls never pass null.
void JavaLink::play_sound(const std::u16string &file) { call_title("nativePlaySound", file); }
void JavaLink::play_sound_strong(const std::u16string &file) { call_title("nativePlaySoundStrong", file); }

jint JavaLink::shell_execute(const std::optional<std::string> &file)
{
    // An empty optional passes a null byte array.
    jbyteArray bytes = file ? new_jbytes(env_, *file) : nullptr;
    jint r = CHECKED(env_->CallStaticIntMethod(cls_, method("nativeShellExecute", "([B)I"), bytes));
    if (bytes)
        env_->DeleteLocalRef(bytes);
    return r;
}

jlong JavaLink::bring_to_front(const std::optional<std::u16string> &title)
{
    jstring s = title ? new_jstring(env_, *title) : nullptr;
    // The window handle comes back to Java as a long.
    jlong r = CHECKED(env_->CallStaticLongMethod(cls_, method("nativeBringWindowToFront", "(Ljava/lang/String;)J"), s));
    if (s)
        env_->DeleteLocalRef(s);
    return r;
}

jlong JavaLink::set_active(jlong window)
{
    return CHECKED(env_->CallStaticLongMethod(cls_, method("nativeSetActiveWindowEx", "(J)J"), window));
}

jlong JavaLink::get_active()
{
    return CHECKED(env_->CallStaticLongMethod(cls_, method("nativeGetActiveWindowEx", "()J")));
}

}  // namespace desktoptest
