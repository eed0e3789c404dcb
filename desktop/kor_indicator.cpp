// The native methods of com.quentor.im.client.jni.DesktopIndicator. They run
// on the caller's Java thread and only post requests; kor_ui_thread.cpp does
// the work.
#include <cstdio>

#include "kor_internal.h"

namespace {

// Drops the global reference that make_record took before deleting the record; create calls it
// only when the user-interface thread refuses the new indicator.
void free_record(JNIEnv *env, kor_record *rec)
{
    if (rec->object)
        env->DeleteGlobalRef(rec->object);
    delete rec;
}

// A record for `self`, or null with the Java exception pending.
kor_record *make_record(JNIEnv *env, jobject self, jfieldID field, jint image)
{
    jclass cls = env->GetObjectClass(self);
    jmethodID pressed = env->GetMethodID(cls, "fireMousePressed", "(I)V");
    // Each later lookup runs only if the one before it found its method, because a failed
    // GetMethodID leaves a Java exception pending. The chain ends with popup null if any one is
    // missing.
    jmethodID dblclicked = pressed ? env->GetMethodID(cls, "fireMouseDblClicked", "(I)V") : nullptr;
    jmethodID popup = dblclicked ? env->GetMethodID(cls, "firePopupClicked", "(I)V") : nullptr;
    // The local class reference is released before either return, so neither the failure path nor
    // the success path keeps it.
    env->DeleteLocalRef(cls);
    if (!popup)
        return nullptr;
    // A global reference keeps the Java object reachable after this native call returns, which a
    // local reference would not.
    jobject object = env->NewGlobalRef(self);
    if (!object)
        return nullptr;
    auto *rec = new kor_record;
    rec->object = object;
    rec->handler_field = field;
    rec->pressed = pressed;
    rec->dblclicked = dblclicked;
    rec->popup = popup;
    // The image number is kept bit for bit as unsigned, so -1 is stored as 4294967295.
    rec->icon_id = static_cast<std::uint32_t>(image);
    return rec;
}

kor_request *new_request(kor_request_kind kind, kor_record *rec)
{
    auto *req = new kor_request;
    req->kind = kind;
    req->record = rec;
    return req;
}

void create(JNIEnv *env, jobject self, jfieldID field, jint image, std::u16string tip)
{
    kor_record *rec = make_record(env, self, field, image);
    if (!rec)
        return;
    // The record is registered and its handle written into the Java field before KOR_ADD is
    // posted.
    kor_locked_register(rec);
    env->SetIntField(self, field, rec->handle);
    kor_request *add = new_request(KOR_ADD, rec);
    add->image = kor_jint_to_handle(image);
    add->tooltip = kor_tooltip_cut(std::move(tip));
    // A refused post is undone in reverse order: the record is forgotten, its count dropped, the
    // Java field reset to 0, and then it is freed.
    if (!kor_locked_post(add)) {
        std::fprintf(stderr, "DesktopIndicator: the user-interface thread refused a new indicator\n");
        kor_locked_forget(rec);
        kor_locked_uncount();
        env->SetIntField(self, field, 0);
        free_record(env, rec);
    }
}

void update(kor_record *rec, jint image, std::u16string tip)
{
    // Trace lines go to standard output and are flushed, before the update is posted.
    std::printf("\nupdatetool %s\n", kor_u16_utf8(tip).c_str());
    std::printf("dump\n");
    std::printf("update %i\n", static_cast<int>(image));
    std::fflush(stdout);
    kor_request *req = new_request(KOR_UPDATE, rec);
    req->image = kor_jint_to_handle(image);
    req->tooltip = kor_tooltip_cut(std::move(tip));
    // The post's result is ignored here, unlike in create.
    kor_locked_post(req);
}

}  // namespace

// No C++ exception may unwind into the JVM: out of memory here ends the
// process (noexcept), as it would in the JVM's own native code.
extern "C" {

JNIEXPORT void JNICALL Java_com_quentor_im_client_jni_DesktopIndicator_nativeEnable(JNIEnv *env, jobject self,
                                                                                   jint image, jstring tooltip) noexcept
{
    // The tooltip is converted before the lock is taken, so the JNI string work runs outside it.
    std::u16string tip = kor_jstring_u16(env, tooltip);
    auto guard = kor_lock();
    bool ok;
    jfieldID field;
    kor_record *rec = kor_locked_find(env, self, &field, &ok);
    if (!ok)
        return;
    // With no record yet, the user-interface thread is started first, with the held guard passed
    // in, and the lookup is then repeated.
    if (!rec) {
        if (!kor_locked_start(env, guard)) {
            std::fprintf(stderr, "DesktopIndicator: the user-interface thread did not start\n");
            return;
        }
        // The start may have let another thread enable this object meanwhile.
        rec = kor_locked_find(env, self, &field, &ok);
        if (!ok)
            return;
    }
    // An object that already has a record is updated in place rather than created again.
    if (rec)
        update(rec, image, std::move(tip));
    else
        create(env, self, field, image, std::move(tip));
}

JNIEXPORT void JNICALL Java_com_quentor_im_client_jni_DesktopIndicator_nativeDisable(JNIEnv *env, jobject self) noexcept
{
    auto guard = kor_lock();
    bool ok;
    jfieldID field;
    kor_record *rec = kor_locked_find(env, self, &field, &ok);
    // Without a record there is nothing to remove and the Java field is left as it is.
    if (!rec)
        return;
    // Under the same lock, the field is cleared and the record forgotten before KOR_REMOVE is
    // posted.
    env->SetIntField(self, field, 0);
    kor_locked_forget(rec);
    if (!kor_locked_post(new_request(KOR_REMOVE, rec)))
        std::fprintf(stderr, "DesktopIndicator: the user-interface thread refused a removal\n");
}

JNIEXPORT jboolean JNICALL Java_com_quentor_im_client_jni_DesktopIndicator_nativeSetupPopup(
    JNIEnv *env, jobject self, jobjectArray items, jintArray types, jint default_item) noexcept
{
    // Null arrays, or arrays of different lengths, return false before anything is copied or
    // locked.
    if (!items || !types)
        return JNI_FALSE;
    jsize n = env->GetArrayLength(items);
    if (env->GetArrayLength(types) != n)
        return JNI_FALSE;
    std::vector<jint> kinds(static_cast<std::size_t>(n));
    env->GetIntArrayRegion(types, 0, n, kinds.data());
    std::vector<kor_menu_item> menu(kinds.size());
    for (jsize i = 0; i < n; ++i) {
        menu[i].type = kinds[i];
        // Only text items read their string from the array; items of any other kind carry only
        // their type.
        if (kinds[i] != KOR_ITEM_TEXT)
            continue;
        auto text = static_cast<jstring>(env->GetObjectArrayElement(items, i));
        menu[i].text = kor_jstring_u16(env, text);
        env->DeleteLocalRef(text);
    }
    // The menu is built before locking, so only the find and the post run under the lock.
    auto guard = kor_lock();
    bool ok;
    kor_record *rec = kor_locked_find(env, self, nullptr, &ok);
    if (!rec)
        return JNI_FALSE;
    kor_request *req = new_request(KOR_MENU, rec);
    req->items = std::move(menu);
    req->default_item = default_item;
    return kor_locked_post(req) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_quentor_im_client_jni_DesktopIndicator_nativeLoadImage(JNIEnv *env, jobject,
                                                                                      jbyteArray path) noexcept
{
    if (!path)
        return -1;
    std::string file = kor_jbytes_text(env, path);
    kor_handle icon = kor_sys_icon_load(file.c_str());
    // 1 is the system's "not a file with icons", no more an icon than 0.
    if (icon == 0 || icon == 1)
        return -1;
    return kor_handle_to_jint(icon);
}

JNIEXPORT void JNICALL Java_com_quentor_im_client_jni_DesktopIndicator_nativeFreeImage(JNIEnv *, jobject, jint image) noexcept
{
    // The jint is turned back into a handle and freed without any check on it.
    kor_sys_icon_free(kor_jint_to_handle(image));
}

JNIEXPORT jint JNICALL Java_com_quentor_im_client_jni_DesktopIndicator_getMouseX(JNIEnv *, jobject) noexcept
{
    return kor_mouse_x();
}

JNIEXPORT jint JNICALL Java_com_quentor_im_client_jni_DesktopIndicator_getMouseY(JNIEnv *, jobject) noexcept
{
    return kor_mouse_y();
}

}  // extern "C"
