// The portable heart of libkor_Win32: indicator records, the requests that
// carry work to the user-interface thread, and text conversion at the JNI
// boundary.
//
// Threads: the Java threads that call the native methods never touch a
// window, icon or menu. They build a request with everything it needs (new
// image, tooltip, menu items) and post it; the user-interface thread owns the
// record's shown state and frees what a request replaces. One lock (in
// kor_ui_thread.cpp) guards the handle table, the record count and the
// thread's phase, and is held from a record's lookup to the post of its
// request, so a record's removal is always the last request it sees.
#pragma once

#include <jni.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kor_sys.h"

// One enabled DesktopIndicator object.
struct kor_record {
    // Set when the record is made and not changed afterwards.
    jint handle = 0;           // its key in the handle table and the Java field "handler" while it lives
    jobject object = nullptr;  // global reference to the Java object
    jfieldID handler_field = nullptr;
    jmethodID pressed = nullptr;
    jmethodID dblclicked = nullptr;
    jmethodID popup = nullptr;
    std::uint32_t icon_id = 0;  // the image it was enabled with; names the icon in the notification area

    // Owned by the user-interface thread.
    kor_handle window = 0;
    kor_handle menu = 0;
    kor_handle image = 0;
    std::u16string tooltip;
};

enum kor_request_kind { KOR_ADD = 1, KOR_UPDATE = 2, KOR_REMOVE = 3, KOR_MENU = 4 };

enum kor_item_type { KOR_ITEM_TEXT = 1, KOR_ITEM_SEPARATOR = 2 };

struct kor_menu_item {
    jint type = 0;
    std::u16string text;
};

// A unit of work for the user-interface thread; it frees the request, and
// with it whatever the request took over from the record (old tooltip).
struct kor_request {
    kor_request_kind kind;
    kor_record *record;
    kor_handle image = 0;          // add, update
    std::u16string tooltip;        // add, update
    std::vector<kor_menu_item> items;  // menu
    jint default_item = -1;        // menu
};

// The handle table and the user-interface thread (kor_ui_thread.cpp).

// The one lock described above.
std::unique_lock<std::mutex> kor_lock();

// The following run under that lock.
// The record whose handle `object`'s field "handler" holds, or null. `ok` is
// false (with the Java exception pending) when the object has no such field.
kor_record *kor_locked_find(JNIEnv *env, jobject object, jfieldID *field, bool *ok);
// Starts the user-interface thread unless one runs and waits, bounded, until
// it takes requests. False when it could not be started.
bool kor_locked_start(JNIEnv *env, std::unique_lock<std::mutex> &guard);
// Gives `rec` a handle, enters it in the table and counts it.
void kor_locked_register(kor_record *rec);
// Takes `rec` out of the table: later lookups no longer find it.
void kor_locked_forget(kor_record *rec);
// Posts a request to the running thread; on refusal the request is freed
// and false returned.
bool kor_locked_post(kor_request *req);
// Undoes kor_locked_register for a record whose addition was refused.
void kor_locked_uncount();

// The last mouse position seen at an icon event.
jint kor_mouse_x();
jint kor_mouse_y();

// Text at the JNI boundary (kor_text.cpp).
std::u16string kor_jstring_u16(JNIEnv *env, jstring s);  // empty for null
std::string kor_u16_utf8(const std::u16string &s);
// The wide notification-area record holds 128 UTF-16 units with the
// terminator; a longer tooltip is cut there, between characters.
constexpr std::size_t KOR_TOOLTIP_MAX = 127;
std::u16string kor_tooltip_cut(std::u16string tip);
// A byte array as a terminated text (length + 1 bytes, zero-filled).
std::string kor_jbytes_text(JNIEnv *env, jbyteArray bytes);

// Handles of the platform travel to Java as 32-bit values and come back
// sign-extended, as Windows does with its user-interface handles.
inline jint kor_handle_to_jint(kor_handle h) { return static_cast<jint>(static_cast<std::int32_t>(h)); }
inline kor_handle kor_jint_to_handle(jint v) { return static_cast<kor_handle>(static_cast<std::intptr_t>(v)); }
inline jlong kor_handle_to_jlong(kor_handle h) { return static_cast<jlong>(static_cast<std::int32_t>(h)); }
inline kor_handle kor_jlong_to_handle(jlong v)
{
    return static_cast<kor_handle>(static_cast<std::intptr_t>(static_cast<std::int32_t>(v)));
}
