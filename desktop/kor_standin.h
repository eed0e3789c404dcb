// What tests see of the Linux stand-in of the desktop (kor_sys_standin.cpp):
// the calls the library made, the notification area, the open menu, and ways
// to click, pick, move the cursor and steer the clock. Exported from the Linux
// build of libkor_Win32 only.
//
// Each call the library makes is logged as one line, for example
//   "icon add id=7 flags=7 image=7 tip=Hello"   "menu track x=10 y=20"
//   "sound flags=0x20003 file=a.wav"            "place window=0x101 after=-1"
// and answered as Windows answers it (an icon added twice is refused, a
// message to a destroyed window is dropped, a missing file makes ExtractIcon
// return 0 and ShellExecute 2).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#define KOR_STANDIN_API __attribute__((visibility("default")))

namespace kor_standin {

using handle = std::uintptr_t;

// Forgets the log, the foreign windows and the clock and cursor settings.
KOR_STANDIN_API void reset();

KOR_STANDIN_API std::vector<std::string> calls();
// Waits until a logged line equals `line`; false after `limit`.
KOR_STANDIN_API bool wait_call(const std::string &line, std::chrono::milliseconds limit);

// Waits until no user-interface thread has its windows open.
KOR_STANDIN_API bool wait_no_ui(std::chrono::milliseconds limit);

struct icon_state {
    handle window = 0;
    handle image = 0;
    std::string tip;  // UTF-8
};
// The icons of the notification area, in the order they were added.
KOR_STANDIN_API std::vector<std::pair<std::uint32_t, icon_state>> icons();
// Waits until the icon `id` is shown (or, with `shown` false, gone).
KOR_STANDIN_API bool wait_icon(std::uint32_t id, bool shown, std::chrono::milliseconds limit);

// Posts the icon's callback message as Windows does for a mouse event, with
// the cursor moved to (x, y) first. False when no icon `id` is shown.
KOR_STANDIN_API bool click(std::uint32_t id, unsigned mouse_message, int x, int y);

struct menu_state {
    std::vector<std::string> items;  // text, or "-" for a separator
    int default_position = -1;
};
// Waits until a menu is open and describes it.
KOR_STANDIN_API bool wait_menu(menu_state *menu, std::chrono::milliseconds limit);
// Chooses the item at `position` of the open menu, or closes it without a
// choice (-1); returns once the menu has closed.
KOR_STANDIN_API bool pick(int position);

KOR_STANDIN_API void set_cursor(int x, int y);
// A clock for the idle waits: sleeps return at once and move it on; the
// cursor goes to each (at, x, y) once the clock has passed `at` milliseconds.
struct cursor_move {
    std::uint64_t at_ms;
    int x, y;
};
KOR_STANDIN_API void use_virtual_clock(std::vector<cursor_move> moves);
KOR_STANDIN_API std::uint64_t virtual_now_ms();
// Threads now inside a sleep of the library.
KOR_STANDIN_API int sleepers();

// A top-level window of another program, for the window helpers.
KOR_STANDIN_API handle add_window(const std::u16string &title);
KOR_STANDIN_API handle foreground();
KOR_STANDIN_API void set_foreground(handle window);
// What the next ShellExecute returns (by default: 42 for an existing file, 2 for a missing one).
KOR_STANDIN_API void next_shell_result(std::intptr_t result);

}  // namespace kor_standin
