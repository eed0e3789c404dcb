/*
 * Fakes just enough of a Java VM to drive the desktop indicator natives in tests. The JNIEnv and
 * JavaVM tables are filled with per-slot traps that abort and name the slot, and only the
 * functions defined here replace them. Harness objects are C++ structs passed as jobject pointers,
 * and field and method ids are addresses of static chars. Tests build objects with the new_
 * functions or indicators, call the natives through enable, disable and setup_popup, then read
 * back events, handler values, reference and attach counts, and misuse lines logged when a call
 * comes while its thread has an exception pending.
 */
#include "fake_jni.h"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "kor_natives.h"

namespace fakejni {

namespace {

// Every harness object derives from this, so free_object can delete through the base and
// GetArrayLength can ask any array for its length; non-arrays answer 0.
struct object {
    virtual ~object() = default;
    virtual jsize length() const { return 0; }
};
struct string_obj : object {
    std::u16string text;
};
struct bytes_obj : object {
    std::string bytes;
    jsize length() const override { return static_cast<jsize>(bytes.size()); }
};
struct ints_obj : object {
    std::vector<jint> values;
    jsize length() const override { return static_cast<jsize>(values.size()); }
};
struct strings_obj : object {
    std::vector<jobject> items;
    jsize length() const override { return static_cast<jsize>(items.size()); }
};
// handler is atomic because the field calls touch it without the lock; events, throw_on and the
// wakeups of await_events go under the lock.
struct indicator_obj : object {
    std::atomic<jint> handler{0};
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::string throw_on;
};
struct class_obj : object {};
struct throwable_obj : object {
    std::string what;
};

// GetObjectClass hands back this one object for any instance.
class_obj g_class;
throwable_obj g_error;  // the one exception a harness object ever raises
char g_handler_field, g_pressed, g_dblclicked, g_popup;  // their addresses are the ids

// Guards the global reference count, the attach count and the misuse list; g_changed wakes
// wait_detached.
std::mutex g_lock;
std::condition_variable g_changed;
int g_global_refs;
int g_attached;
std::vector<std::string> g_misuse;

// True on a thread between attaching and detaching; callbacks tag their events with it.
thread_local bool t_daemon;
// Kept per thread, as JNI exceptions are: set by raise, and cleared by ExceptionDescribe or
// ExceptionClear.
thread_local throwable_obj *t_pending;

// No check is made: the jobject must really point at a T.
template <class T>
T *as(jobject o)
{
    return static_cast<T *>(reinterpret_cast<object *>(o));
}

jobject ref(object *o)
{
    return reinterpret_cast<jobject>(o);
}

// -Xcheck:jni's first rule: nothing but the exception calls while one is pending.
void check_clear(const char *call)
{
    // Records the misuse but lets the call go on, so one test can collect several.
    if (t_pending) {
        std::lock_guard<std::mutex> guard(g_lock);
        g_misuse.push_back(std::string(call) + " called with an exception pending");
    }
}

void raise(const std::string &what)
{
    // With a single throwable, a second raise replaces the message of the first.
    g_error.what = what;
    t_pending = &g_error;
}

// A separate function per slot index, so the abort message names the slot a native reached for.
template <std::size_t N>
void JNICALL env_trap()
{
    std::fprintf(stderr, "fake JNI: JNIEnv slot %zu is not provided by the harness\n", N);
    std::fflush(stderr);
    std::abort();
}

template <std::size_t N>
void JNICALL vm_trap()
{
    std::fprintf(stderr, "fake JNI: JavaVM slot %zu is not provided by the harness\n", N);
    std::fflush(stderr);
    std::abort();
}

template <class Table, std::size_t... N>
void fill_traps(Table *table, bool is_env, std::index_sequence<N...>)
{
    // One trap per pointer-sized slot: the slot count is the table's size divided by sizeof(void
    // *), and the array is copied over the whole table, reserved slots included.
    void *traps[] = {is_env ? reinterpret_cast<void *>(&env_trap<N>) : reinterpret_cast<void *>(&vm_trap<N>)...};
    std::memcpy(static_cast<void *>(table), traps, sizeof traps);
}

jclass JNICALL GetObjectClass(JNIEnv *, jobject)
{
    check_clear("GetObjectClass");
    return reinterpret_cast<jclass>(ref(&g_class));
}

jfieldID JNICALL GetFieldID(JNIEnv *, jclass, const char *name, const char *sig)
{
    check_clear("GetFieldID");
    // Only an int field named handler exists; anything else raises NoSuchFieldError and returns
    // null.
    if (std::strcmp(name, "handler") == 0 && std::strcmp(sig, "I") == 0)
        return reinterpret_cast<jfieldID>(&g_handler_field);
    raise(std::string("NoSuchFieldError: ") + name);
    return nullptr;
}

jmethodID JNICALL GetMethodID(JNIEnv *, jclass, const char *name, const char *sig)
{
    check_clear("GetMethodID");
    // Three void(int) methods exist; any other name or signature raises NoSuchMethodError.
    if (std::strcmp(sig, "(I)V") == 0) {
        if (std::strcmp(name, "fireMousePressed") == 0)
            return reinterpret_cast<jmethodID>(&g_pressed);
        if (std::strcmp(name, "fireMouseDblClicked") == 0)
            return reinterpret_cast<jmethodID>(&g_dblclicked);
        if (std::strcmp(name, "firePopupClicked") == 0)
            return reinterpret_cast<jmethodID>(&g_popup);
    }
    raise(std::string("NoSuchMethodError: ") + name);
    return nullptr;
}

jint JNICALL GetIntField(JNIEnv *, jobject o, jfieldID)
{
    check_clear("GetIntField");
    // The field id is not looked at, since handler is the only field.
    return as<indicator_obj>(o)->handler;
}

void JNICALL SetIntField(JNIEnv *, jobject o, jfieldID, jint value)
{
    check_clear("SetIntField");
    as<indicator_obj>(o)->handler = value;
}

jobject JNICALL NewGlobalRef(JNIEnv *, jobject o)
{
    check_clear("NewGlobalRef");
    // The reference is the object itself; only the count changes, so global_refs shows whether
    // creations and deletions balance.
    std::lock_guard<std::mutex> guard(g_lock);
    ++g_global_refs;
    return o;
}

void JNICALL DeleteGlobalRef(JNIEnv *, jobject)
{
    std::lock_guard<std::mutex> guard(g_lock);
    --g_global_refs;
}

void JNICALL DeleteLocalRef(JNIEnv *, jobject) {}

void JNICALL CallVoidMethodV(JNIEnv *, jobject o, jmethodID m, va_list args)
{
    check_clear("CallVoidMethodV");
    // Exactly one jint is taken from the list, matching the (I)V signature that GetMethodID
    // accepts.
    jint arg = va_arg(args, jint);
    // Any id other than the first two is taken as the popup method.
    const char *what = m == reinterpret_cast<jmethodID>(&g_pressed)      ? "pressed "
                       : m == reinterpret_cast<jmethodID>(&g_dblclicked) ? "dblclicked "
                                                                         : "popup ";
    std::string event = what + std::to_string(arg);
    indicator_obj *ind = as<indicator_obj>(o);
    {
        std::lock_guard<std::mutex> guard(ind->lock);
        ind->events.push_back(event + (t_daemon ? " on ui" : " on an unattached thread"));
        ind->changed.notify_all();
        // The event is recorded before the exception is raised, so a throwing callback still shows
        // up in the list.
        if (event == ind->throw_on)
            raise("IllegalStateException: thrown by " + event);
    }
}

jboolean JNICALL ExceptionCheck(JNIEnv *)
{
    // Needs no check_clear: asking about a pending exception is allowed while one is pending.
    return t_pending ? JNI_TRUE : JNI_FALSE;
}

void JNICALL ExceptionDescribe(JNIEnv *)
{
    if (t_pending)
        std::fprintf(stderr, "fake JNI: exception in a callback: %s\n", t_pending->what.c_str());
    t_pending = nullptr;
}

void JNICALL ExceptionClear(JNIEnv *)
{
    t_pending = nullptr;
}

jsize JNICALL GetStringLength(JNIEnv *, jstring s)
{
    check_clear("GetStringLength");
    return static_cast<jsize>(as<string_obj>(s)->text.size());
}

void JNICALL GetStringRegion(JNIEnv *, jstring s, jsize start, jsize len, jchar *buf)
{
    check_clear("GetStringRegion");
    // start and len must lie within the text; nothing here checks them.
    std::memcpy(buf, as<string_obj>(s)->text.data() + start, static_cast<std::size_t>(len) * sizeof(jchar));
}

jsize JNICALL GetArrayLength(JNIEnv *, jarray a)
{
    check_clear("GetArrayLength");
    return as<object>(a)->length();
}

jobject JNICALL GetObjectArrayElement(JNIEnv *, jobjectArray a, jsize i)
{
    check_clear("GetObjectArrayElement");
    // at throws std::out_of_range for an index outside the array.
    return as<strings_obj>(a)->items.at(static_cast<std::size_t>(i));
}

void JNICALL GetIntArrayRegion(JNIEnv *, jintArray a, jsize start, jsize len, jint *buf)
{
    check_clear("GetIntArrayRegion");
    std::memcpy(buf, as<ints_obj>(a)->values.data() + start, static_cast<std::size_t>(len) * sizeof(jint));
}

void JNICALL GetByteArrayRegion(JNIEnv *, jbyteArray a, jsize start, jsize len, jbyte *buf)
{
    check_clear("GetByteArrayRegion");
    std::memcpy(buf, as<bytes_obj>(a)->bytes.data() + start, static_cast<std::size_t>(len));
}

jint JNICALL GetJavaVM(JNIEnv *, JavaVM **out)
{
    check_clear("GetJavaVM");
    *out = vm();
    return JNI_OK;
}

jint JNICALL AttachCurrentThreadAsDaemon(JavaVM *, void **penv, void *)
{
    *penv = env();
    // From now on, events raised on this thread carry the "on ui" tag.
    t_daemon = true;
    std::lock_guard<std::mutex> guard(g_lock);
    ++g_attached;
    return JNI_OK;
}

jint JNICALL DetachCurrentThread(JavaVM *)
{
    t_daemon = false;
    std::lock_guard<std::mutex> guard(g_lock);
    --g_attached;
    // Wakes wait_detached so it looks at the count again.
    g_changed.notify_all();
    return JNI_OK;
}

JNINativeInterface_ make_env_table()
{
    JNINativeInterface_ t;
    // Traps go in first, then the functions provided here over their slots; any slot left out
    // aborts when a native reaches it.
    fill_traps(&t, true, std::make_index_sequence<sizeof(JNINativeInterface_) / sizeof(void *)>());
    t.GetObjectClass = GetObjectClass;
    t.GetFieldID = GetFieldID;
    t.GetMethodID = GetMethodID;
    t.GetIntField = GetIntField;
    t.SetIntField = SetIntField;
    t.NewGlobalRef = NewGlobalRef;
    t.DeleteGlobalRef = DeleteGlobalRef;
    t.DeleteLocalRef = DeleteLocalRef;
    t.CallVoidMethodV = CallVoidMethodV;
    t.ExceptionCheck = ExceptionCheck;
    t.ExceptionDescribe = ExceptionDescribe;
    t.ExceptionClear = ExceptionClear;
    t.GetStringLength = GetStringLength;
    t.GetStringRegion = GetStringRegion;
    t.GetArrayLength = GetArrayLength;
    t.GetObjectArrayElement = GetObjectArrayElement;
    t.GetIntArrayRegion = GetIntArrayRegion;
    t.GetByteArrayRegion = GetByteArrayRegion;
    t.GetJavaVM = GetJavaVM;
    return t;
}

JNIInvokeInterface_ make_vm_table()
{
    JNIInvokeInterface_ t;
    fill_traps(&t, false, std::make_index_sequence<sizeof(JNIInvokeInterface_) / sizeof(void *)>());
    t.AttachCurrentThreadAsDaemon = AttachCurrentThreadAsDaemon;
    t.DetachCurrentThread = DetachCurrentThread;
    return t;
}

}  // namespace

JNIEnv *env()
{
    // Built on first use; later calls return the same JNIEnv.
    static const JNINativeInterface_ table = make_env_table();
    static JNIEnv env{&table};
    return &env;
}

JavaVM *vm()
{
    static const JNIInvokeInterface_ table = make_vm_table();
    static JavaVM vm{&table};
    return &vm;
}

jstring new_string(const std::u16string &text)
{
    // Each new_ object belongs to the caller and goes back through free_object.
    auto *s = new string_obj;
    s->text = text;
    return reinterpret_cast<jstring>(ref(s));
}

jbyteArray new_bytes(const std::string &bytes)
{
    auto *b = new bytes_obj;
    b->bytes = bytes;
    return reinterpret_cast<jbyteArray>(ref(b));
}

jintArray new_ints(const std::vector<jint> &values)
{
    auto *a = new ints_obj;
    a->values = values;
    return reinterpret_cast<jintArray>(ref(a));
}

jobjectArray new_strings(const std::vector<std::u16string> &texts)
{
    auto *a = new strings_obj;
    for (const auto &t : texts)
        a->items.push_back(new_string(t));
    return reinterpret_cast<jobjectArray>(ref(a));
}

void free_object(jobject o)
{
    // dynamic_cast works because object is polymorphic; only string arrays own other objects.
    if (auto *a = dynamic_cast<strings_obj *>(as<object>(o)))
        for (jobject item : a->items)
            free_object(item);
    delete as<object>(o);
}

jobject new_indicator()
{
    return ref(new indicator_obj);
}

indicators::~indicators()
{
    for (jobject o : made_)
        free_object(o);
}

jobject indicators::make()
{
    made_.push_back(new_indicator());
    return made_.back();
}

jint handler_of(jobject indicator)
{
    return as<indicator_obj>(indicator)->handler;
}

void throw_on(jobject indicator, const std::string &event)
{
    indicator_obj *ind = as<indicator_obj>(indicator);
    std::lock_guard<std::mutex> guard(ind->lock);
    ind->throw_on = event;
}

std::vector<std::string> await_events(jobject indicator, std::size_t count, std::chrono::milliseconds limit)
{
    indicator_obj *ind = as<indicator_obj>(indicator);
    std::unique_lock<std::mutex> guard(ind->lock);
    // Returns whatever has been recorded when the count is reached or the limit runs out, so
    // callers must check the size.
    ind->changed.wait_for(guard, limit, [&] { return ind->events.size() >= count; });
    return ind->events;
}

void enable(jobject indicator, jint image, const std::u16string &tooltip)
{
    jstring s = new_string(tooltip);
    Java_com_quentor_im_client_jni_DesktopIndicator_nativeEnable(env(), indicator, image, s);
    // The tooltip string is freed as soon as the native returns, so anything the native keeps must
    // be copied during the call.
    free_object(s);
}

void disable(jobject indicator)
{
    Java_com_quentor_im_client_jni_DesktopIndicator_nativeDisable(env(), indicator);
}

bool setup_popup(jobject indicator, const std::vector<std::u16string> &items, const std::vector<jint> &types,
                 jint default_item)
{
    jobjectArray a = new_strings(items);
    jintArray t = new_ints(types);
    bool ok = Java_com_quentor_im_client_jni_DesktopIndicator_nativeSetupPopup(env(), indicator, a, t, default_item);
    // Both arrays are freed after the call, as in enable.
    free_object(a);
    free_object(t);
    return ok;
}

int global_refs()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_global_refs;
}

int attached_threads()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_attached;
}

bool wait_detached(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> guard(g_lock);
    // True once no thread is attached, false if the limit passes first.
    return g_changed.wait_for(guard, limit, [] { return g_attached == 0; });
}

std::vector<std::string> misuse()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_misuse;
}

}  // namespace fakejni
