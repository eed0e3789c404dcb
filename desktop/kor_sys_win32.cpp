// The Windows half of kor_sys.h. Texts go through the wide calls; byte-array
// paths (icon files, the shell) are in the system's code page and go through
// the narrow ones.
#include <windows.h>
#include <mmsystem.h>
#include <shellapi.h>

#include "kor_internal.h"

namespace {

HINSTANCE g_module;
// Made on the user-interface thread before it reports readiness, and gone
// only after the thread stopped taking requests.
HWND g_request_window;

constexpr wchar_t KOR_CLASS[] = L"DesktopIndicatorHandlerClass";
constexpr wchar_t KOR_WINDOW[] = L"DesktopIndicatorHandler";
constexpr UINT KOR_TRACK_FLAGS = 0x40;
constexpr UINT KOR_PLACE_FLAGS = SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE;  // 0x13

const wchar_t *wide(const std::u16string &s)
{
    return reinterpret_cast<const wchar_t *>(s.c_str());
}

HWND hwnd(kor_handle h)
{
    return reinterpret_cast<HWND>(h);
}

LRESULT CALLBACK kor_window_proc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam)
{
    auto *rec = reinterpret_cast<kor_record *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (kor_route_message(rec, msg, wparam, lparam))
        return 0;
    return DefWindowProcW(window, msg, wparam, lparam);
}

bool notify_icon(DWORD op, kor_handle window, std::uint32_t id, UINT flags, kor_handle image,
                 const std::u16string *tip)
{
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd(window);
    nid.uID = id;
    nid.uFlags = flags;
    nid.uCallbackMessage = KOR_WM_ICON;
    nid.hIcon = reinterpret_cast<HICON>(image);
    if (tip) {
        std::size_t n = tip->size() < KOR_TOOLTIP_MAX ? tip->size() : KOR_TOOLTIP_MAX;
        tip->copy(reinterpret_cast<char16_t *>(nid.szTip), n);
        nid.szTip[n] = 0;
    }
    return Shell_NotifyIconW(op, &nid) != FALSE;
}

}  // namespace

// The module handle names the window class and the icon files' owner.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD, LPVOID)
{
    g_module = instance;
    return TRUE;
}

bool kor_sys_ui_open()
{
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes this thread's queue
    WNDCLASSW wc{};
    wc.lpfnWndProc = kor_window_proc;
    wc.hInstance = g_module;
    wc.lpszClassName = KOR_CLASS;
    // Registered once for every indicator of this thread; one left behind by
    // a thread that died is still ours to use.
    if (!RegisterClassW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return false;
    g_request_window = CreateWindowExW(0, KOR_CLASS, KOR_WINDOW, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, g_module,
                                       nullptr);
    if (!g_request_window) {
        UnregisterClassW(KOR_CLASS, g_module);
        return false;
    }
    return true;
}

void kor_sys_ui_close()
{
    DestroyWindow(g_request_window);
    g_request_window = nullptr;
    UnregisterClassW(KOR_CLASS, g_module);
}

void kor_sys_ui_loop()
{
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void kor_sys_ui_quit()
{
    PostQuitMessage(0);
}

bool kor_sys_post(unsigned msg, std::intptr_t lparam)
{
    return PostMessageW(g_request_window, msg, 0, lparam) != FALSE;
}

kor_handle kor_sys_window_new(kor_record *rec)
{
    HWND w = CreateWindowExW(0, KOR_CLASS, KOR_WINDOW, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, g_module, nullptr);
    if (w)
        SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(rec));
    return reinterpret_cast<kor_handle>(w);
}

void kor_sys_window_destroy(kor_handle window)
{
    DestroyWindow(hwnd(window));
}

bool kor_sys_icon_add(kor_handle window, std::uint32_t id, kor_handle image, const std::u16string &tip)
{
    return notify_icon(NIM_ADD, window, id, NIF_MESSAGE | NIF_ICON | NIF_TIP, image, &tip);
}

bool kor_sys_icon_modify(kor_handle window, std::uint32_t id, kor_handle image, const std::u16string &tip)
{
    return notify_icon(NIM_MODIFY, window, id, NIF_ICON | NIF_TIP, image, &tip);
}

bool kor_sys_icon_delete(kor_handle window, std::uint32_t id)
{
    return notify_icon(NIM_DELETE, window, id, 0, 0, nullptr);
}

kor_handle kor_sys_menu_new()
{
    return reinterpret_cast<kor_handle>(CreatePopupMenu());
}

void kor_sys_menu_append_text(kor_handle menu, unsigned id, const std::u16string &text)
{
    AppendMenuW(reinterpret_cast<HMENU>(menu), MF_STRING, id, wide(text));
}

void kor_sys_menu_append_separator(kor_handle menu)
{
    AppendMenuW(reinterpret_cast<HMENU>(menu), MF_SEPARATOR, 0, nullptr);
}

void kor_sys_menu_set_default(kor_handle menu, int position)
{
    SetMenuDefaultItem(reinterpret_cast<HMENU>(menu), static_cast<UINT>(position), TRUE);
}

void kor_sys_menu_free(kor_handle menu)
{
    DestroyMenu(reinterpret_cast<HMENU>(menu));
}

void kor_sys_menu_track(kor_handle window, kor_handle menu, int x, int y)
{
    // Without the foreground the menu never sees a key and does not close;
    // the null message afterwards lets it close on the next click elsewhere.
    SetForegroundWindow(hwnd(window));
    TrackPopupMenuEx(reinterpret_cast<HMENU>(menu), KOR_TRACK_FLAGS, x, y, hwnd(window), nullptr);
    PostMessageW(hwnd(window), WM_NULL, 0, 0);
}

void kor_sys_cursor_pos(int *x, int *y)
{
    POINT p{};
    GetCursorPos(&p);
    *x = p.x;
    *y = p.y;
}

void kor_sys_sleep_ms(std::uint32_t ms)
{
    // INFINITE is 0xFFFFFFFF; the longest interval stays just below it.
    Sleep(ms == INFINITE ? INFINITE - 1 : ms);
}

kor_handle kor_sys_icon_load(const char *path)
{
    return reinterpret_cast<kor_handle>(ExtractIconA(g_module, path, 0));
}

void kor_sys_icon_free(kor_handle icon)
{
    DestroyIcon(reinterpret_cast<HICON>(icon));
}

kor_handle kor_sys_find_window(const std::u16string &title)
{
    return reinterpret_cast<kor_handle>(FindWindowW(nullptr, wide(title)));
}

void kor_sys_window_flash(kor_handle window)
{
    FlashWindow(hwnd(window), TRUE);
}

void kor_sys_window_place(kor_handle window, std::intptr_t after)
{
    SetWindowPos(hwnd(window), reinterpret_cast<HWND>(after), 0, 0, 0, 0, KOR_PLACE_FLAGS);
}

kor_handle kor_sys_foreground()
{
    return reinterpret_cast<kor_handle>(GetForegroundWindow());
}

void kor_sys_set_foreground(kor_handle window)
{
    SetForegroundWindow(hwnd(window));
}

void kor_sys_play_sound(const std::u16string &file, std::uint32_t flags)
{
    PlaySoundW(wide(file), nullptr, flags);
}

std::intptr_t kor_sys_shell_execute(const char *file)
{
    return reinterpret_cast<std::intptr_t>(ShellExecuteA(nullptr, nullptr, file, nullptr, nullptr, SW_SHOWNORMAL));
}
