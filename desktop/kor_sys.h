// The platform half of libkor_Win32: the notification area, windows, menus,
// icons, cursor, sound and shell. kor_sys_win32.cpp implements it over the
// Windows API; kor_sys_standin.cpp is the headless Linux stand-in that records
// each call, answers as Windows would and lets tests click (kor_standin.h).
//
// Conventions: handles of the platform's objects travel as kor_handle (a
// Windows handle, or the stand-in's own number); 0 is no object. Texts for the
// platform are UTF-16, for its wide calls. Functions marked "UI thread" run
// only on the user-interface thread, between kor_sys_ui_open and
// kor_sys_ui_close; the others run on any thread.
#pragma once

#include <cstdint>
#include <string>

using kor_handle = std::uintptr_t;

struct kor_record;

// Message numbers of the hidden windows.
constexpr unsigned KOR_WM_REQUEST = 0x400;  // to the request window: a kor_request in the second parameter
constexpr unsigned KOR_WM_ICON = 0x401;     // the icon's callback: the mouse message in the second parameter
constexpr unsigned KOR_WM_DRAIN = 0x402;    // to the request window: run the requests held back by a menu
constexpr unsigned KOR_WM_COMMAND = 0x111;  // a menu choice: the item's identifier in the first parameter

// Mouse messages carried by KOR_WM_ICON.
constexpr unsigned KOR_LBUTTONDOWN = 0x201;
constexpr unsigned KOR_LBUTTONDBLCLK = 0x203;
constexpr unsigned KOR_RBUTTONDOWN = 0x204;
constexpr unsigned KOR_RBUTTONDBLCLK = 0x206;

// Routes one message of the library's window class (portable, kor_ui_thread.cpp).
// `rec` is the window's record, null for the request window. Returns false
// when the message is not the library's, for the platform's default handling.
bool kor_route_message(kor_record *rec, unsigned msg, std::uintptr_t wparam, std::intptr_t lparam) noexcept;

// UI thread: the window class and the request window; false when either fails.
bool kor_sys_ui_open();
// UI thread: destroys the request window and unregisters the class.
void kor_sys_ui_close();
// UI thread: dispatches messages until kor_sys_ui_quit.
void kor_sys_ui_loop();
void kor_sys_ui_quit();
// Posts a message to the request window. False when the window cannot take it.
bool kor_sys_post(unsigned msg, std::intptr_t lparam);

// UI thread: the hidden window of one indicator, with `rec` as its user data; 0 on failure.
kor_handle kor_sys_window_new(kor_record *rec);
void kor_sys_window_destroy(kor_handle window);
// UI thread: the notification-area icon (window, id); false when the system refuses.
bool kor_sys_icon_add(kor_handle window, std::uint32_t id, kor_handle image, const std::u16string &tip);
bool kor_sys_icon_modify(kor_handle window, std::uint32_t id, kor_handle image, const std::u16string &tip);
bool kor_sys_icon_delete(kor_handle window, std::uint32_t id);

// UI thread: pop-up menus.
kor_handle kor_sys_menu_new();
void kor_sys_menu_append_text(kor_handle menu, unsigned id, const std::u16string &text);
void kor_sys_menu_append_separator(kor_handle menu);
void kor_sys_menu_set_default(kor_handle menu, int position);
void kor_sys_menu_free(kor_handle menu);
// UI thread: shows the menu at (x, y) owned by `window` and returns when it
// closes. Window messages are dispatched meanwhile; a choice arrives
// afterwards as KOR_WM_COMMAND to `window`.
void kor_sys_menu_track(kor_handle window, kor_handle menu, int x, int y);

// The cursor's screen position.
void kor_sys_cursor_pos(int *x, int *y);
void kor_sys_sleep_ms(std::uint32_t ms);

// The first icon of a file, as ExtractIcon answers: 0 when the file has none,
// 1 when it is not a file icons are taken from, else the icon's handle.
kor_handle kor_sys_icon_load(const char *path);
void kor_sys_icon_free(kor_handle icon);

// The top-level window with exactly this title, or 0.
kor_handle kor_sys_find_window(const std::u16string &title);
void kor_sys_window_flash(kor_handle window);
// Z order without moving, sizing or activating: `after` is 0 (top), 1 (bottom) or -1 (topmost).
void kor_sys_window_place(kor_handle window, std::intptr_t after);
kor_handle kor_sys_foreground();
void kor_sys_set_foreground(kor_handle window);
void kor_sys_play_sound(const std::u16string &file, std::uint32_t flags);
// The shell's default verb on `file`: ShellExecute's result (above 32 is success).
std::intptr_t kor_sys_shell_execute(const char *file);
