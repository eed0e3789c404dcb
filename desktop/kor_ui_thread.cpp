// The user-interface thread: its start and end, the handle table, requests
// and their execution, and the calls back into Java. Portable; the windows,
// icons and menus it drives are behind kor_sys.h.
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "kor_internal.h"

namespace {

// A new thread needs a moment to attach to the VM and make its windows; one
// that has not done so in this time is taken as failed, and the caller is
// told, instead of retrying for ever.
constexpr auto KOR_START_WAIT = std::chrono::seconds(10);

enum class phase { none, starting, running, exiting };

struct ui_state {
    std::mutex lock;
    std::condition_variable changed;
    phase ph = phase::none;
    int records = 0;  // records whose removal the thread has not yet run
    std::unordered_map<jint, kor_record *> table;
    jint last_handle = 0;
};

// Never destroyed: at JVM exit the daemon thread may still be running.
ui_state &ui()
{
    static ui_state *state = new ui_state;
    return *state;
}

// Touched only on the user-interface thread.
struct ui_thread_state {
    JNIEnv *env = nullptr;
    bool menu_open = false;
    // Requests that arrived while a menu was open, or behind such ones, in order.
    std::deque<kor_request *> held;
};
ui_thread_state tl;

std::atomic<jint> g_mouse_x{0};
std::atomic<jint> g_mouse_y{0};

void ui_main(JavaVM *vm)
{
    JNIEnv *env = nullptr;
    char name[] = "DesktopIndicator UI";
    JavaVMAttachArgs args{JNI_VERSION_1_6, name, nullptr};
    // A daemon thread: the VM does not wait for it at exit.
    bool attached = vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void **>(&env), &args) == JNI_OK;
    bool open = attached && kor_sys_ui_open();
    {
        auto guard = kor_lock();
        ui().ph = open ? phase::running : phase::exiting;
        ui().changed.notify_all();
    }
    if (open) {
        tl.env = env;
        kor_sys_ui_loop();
        kor_sys_ui_close();
        tl.env = nullptr;
    }
    if (attached)
        vm->DetachCurrentThread();
    // Only now may the next thread register the window class again.
    auto guard = kor_lock();
    ui().ph = phase::none;
    ui().changed.notify_all();
}

// A Java exception thrown by a callback must not stay pending on this
// thread: the next JNI call would run with it.
void call_java(kor_record *rec, jmethodID method, jint arg)
{
    JNIEnv *env = tl.env;
    env->CallVoidMethod(rec->object, method, arg);
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
}

kor_handle build_menu(const std::vector<kor_menu_item> &items, jint default_item)
{
    kor_handle menu = kor_sys_menu_new();
    if (!menu)
        return 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].type == KOR_ITEM_TEXT)
            kor_sys_menu_append_text(menu, static_cast<unsigned>(i), items[i].text);
        else if (items[i].type == KOR_ITEM_SEPARATOR)
            kor_sys_menu_append_separator(menu);
    }
    kor_sys_menu_set_default(menu, default_item);
    return menu;
}

void run_remove(kor_record *rec)
{
    JNIEnv *env = tl.env;
    bool last;
    {
        auto guard = kor_lock();
        // A disable followed by an enable has given the object a new record;
        // its handle stays.
        if (env->GetIntField(rec->object, rec->handler_field) == rec->handle)
            env->SetIntField(rec->object, rec->handler_field, 0);
        last = --ui().records == 0;
        if (last)
            ui().ph = phase::exiting;
    }
    if (rec->window) {
        kor_sys_icon_delete(rec->window, rec->icon_id);
        kor_sys_window_destroy(rec->window);
    }
    if (rec->menu)
        kor_sys_menu_free(rec->menu);
    env->DeleteGlobalRef(rec->object);
    delete rec;
    if (last)
        kor_sys_ui_quit();
}

void run_request(kor_request *req)
{
    kor_record *rec = req->record;
    switch (req->kind) {
    case KOR_ADD:
        rec->image = req->image;
        rec->tooltip.swap(req->tooltip);
        rec->menu = kor_sys_menu_new();
        rec->window = kor_sys_window_new(rec);
        if (rec->window)
            kor_sys_icon_add(rec->window, rec->icon_id, rec->image, rec->tooltip);
        break;
    case KOR_UPDATE:
        rec->image = req->image;
        rec->tooltip.swap(req->tooltip);  // the old one leaves with the request
        if (rec->window)
            kor_sys_icon_modify(rec->window, rec->icon_id, rec->image, rec->tooltip);
        break;
    case KOR_MENU:
        if (kor_handle menu = build_menu(req->items, req->default_item)) {
            if (rec->menu)
                kor_sys_menu_free(rec->menu);
            rec->menu = menu;
        }
        break;
    case KOR_REMOVE:
        run_remove(rec);
        break;
    }
    delete req;
}

void drain_held()
{
    while (!tl.held.empty() && !tl.menu_open) {
        kor_request *req = tl.held.front();
        tl.held.pop_front();
        run_request(req);
    }
}

void on_request(kor_request *req)
{
    // While a menu is open its loop dispatches our messages too; a removal
    // run now would pull the window out from under the menu.
    if (tl.menu_open || !tl.held.empty())
        tl.held.push_back(req);
    else
        run_request(req);
}

void show_menu(kor_record *rec, int x, int y)
{
    tl.menu_open = true;
    kor_sys_menu_track(rec->window, rec->menu, x, y);
    tl.menu_open = false;
    // Behind the menu's own choice, which it has posted already.
    if (!tl.held.empty() && !kor_sys_post(KOR_WM_DRAIN, 0))
        drain_held();
}

void on_icon(kor_record *rec, unsigned mouse)
{
    if (mouse != KOR_LBUTTONDOWN && mouse != KOR_LBUTTONDBLCLK && mouse != KOR_RBUTTONDOWN &&
        mouse != KOR_RBUTTONDBLCLK)
        return;
    int x = 0, y = 0;
    kor_sys_cursor_pos(&x, &y);
    g_mouse_x = x;
    g_mouse_y = y;
    switch (mouse) {
    case KOR_LBUTTONDOWN:
        call_java(rec, rec->pressed, 0);
        break;
    case KOR_LBUTTONDBLCLK:
        call_java(rec, rec->dblclicked, 0);
        break;
    case KOR_RBUTTONDOWN:
        call_java(rec, rec->pressed, 1);
        // One menu at a time: a click that arrives while one is open is
        // dispatched by that menu's loop.
        if (rec->menu && !tl.menu_open)
            show_menu(rec, x, y);
        break;
    case KOR_RBUTTONDBLCLK:
        call_java(rec, rec->dblclicked, 1);
        break;
    }
}

}  // namespace

bool kor_route_message(kor_record *rec, unsigned msg, std::uintptr_t wparam, std::intptr_t lparam) noexcept
{
    if (!rec) {
        if (msg == KOR_WM_REQUEST) {
            on_request(reinterpret_cast<kor_request *>(lparam));
            return true;
        }
        if (msg == KOR_WM_DRAIN) {
            drain_held();
            return true;
        }
        return false;
    }
    if (msg == KOR_WM_ICON) {
        on_icon(rec, static_cast<unsigned>(lparam));
        return true;
    }
    if (msg == KOR_WM_COMMAND) {
        call_java(rec, rec->popup, static_cast<jint>(wparam & 0xFFFF));
        return true;
    }
    return false;
}

std::unique_lock<std::mutex> kor_lock()
{
    return std::unique_lock<std::mutex>(ui().lock);
}

kor_record *kor_locked_find(JNIEnv *env, jobject object, jfieldID *field, bool *ok)
{
    jclass cls = env->GetObjectClass(object);
    jfieldID f = env->GetFieldID(cls, "handler", "I");
    env->DeleteLocalRef(cls);
    *ok = f != nullptr;
    if (!f)
        return nullptr;
    if (field)
        *field = f;
    // The field holds a key, not an address: whatever Java left in it can at
    // worst name no record.
    auto it = ui().table.find(env->GetIntField(object, f));
    return it == ui().table.end() ? nullptr : it->second;
}

bool kor_locked_start(JNIEnv *env, std::unique_lock<std::mutex> &guard)
{
    ui_state &s = ui();
    // The last thread is on its way out: let it finish first.
    if (!s.changed.wait_for(guard, KOR_START_WAIT, [&] { return s.ph != phase::exiting; }))
        return false;
    if (s.ph == phase::none) {
        JavaVM *vm = nullptr;
        if (env->GetJavaVM(&vm) != JNI_OK)
            return false;
        try {
            // Detached: its end is told through the phase, and at JVM exit a
            // daemon thread may still be running.
            std::thread(ui_main, vm).detach();
        } catch (const std::system_error &) {
            return false;
        }
        s.ph = phase::starting;
    }
    if (!s.changed.wait_for(guard, KOR_START_WAIT, [&] { return s.ph != phase::starting; }))
        return false;
    return s.ph == phase::running;
}

void kor_locked_register(kor_record *rec)
{
    ui_state &s = ui();
    do
        s.last_handle = s.last_handle == INT32_MAX ? 1 : s.last_handle + 1;
    while (s.table.count(s.last_handle));
    rec->handle = s.last_handle;
    s.table[rec->handle] = rec;
    ++s.records;
}

void kor_locked_forget(kor_record *rec)
{
    ui().table.erase(rec->handle);
}

void kor_locked_uncount()
{
    --ui().records;
}

bool kor_locked_post(kor_request *req)
{
    if (ui().ph != phase::running || !kor_sys_post(KOR_WM_REQUEST, reinterpret_cast<std::intptr_t>(req))) {
        delete req;
        return false;
    }
    return true;
}

jint kor_mouse_x()
{
    return g_mouse_x;
}

jint kor_mouse_y()
{
    return g_mouse_y;
}
