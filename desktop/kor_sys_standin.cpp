// The Linux stand-in of kor_sys.h: a headless desktop in memory. It keeps
// windows, one message queue (there is one user-interface thread), the
// notification area and menus; it logs every call and answers as Windows
// does. Tests drive it through kor_standin.h.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "kor_internal.h"
#include "kor_standin.h"

namespace {

// The value kept for each window handle. kor_sys_find_window considers only entries with top_level
// set, and the request window is entered with it false, so that search never returns it.
struct window_rec {
    kor_record *rec = nullptr;  // null for the request window and for other programs' windows
    std::u16string title;
    bool top_level = true;
};

// One posted message; the target window is looked up only when the message is dispatched.
struct message {
    kor_handle window;
    unsigned msg;
    std::uintptr_t wparam;
    std::intptr_t lparam;
};

// items and ids run in parallel: a chosen position p is posted as ids[p], and a separator takes id
// 0.
struct menu_rec {
    std::vector<std::string> items;  // "-" for a separator
    std::vector<unsigned> ids;
    int default_position = -1;
};

// add, modify and delete find an icon by its window and id together; click and wait_icon match on
// the id alone.
struct icon_rec {
    std::uint32_t id;
    kor_standin::icon_state state;
};

struct desktop {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> log;

    std::map<kor_handle, window_rec> windows;
    std::map<kor_handle, menu_rec> menus;
    std::map<kor_handle, std::string> loaded_icons;
    // Windows, menus and loaded icons share this counter, and handles are never reused, so the
    // first handle handed out is 0x101. Because 0 is never issued, a request_window of 0 is never
    // found in `windows`.
    kor_handle last_handle = 0x100;
    bool class_registered = false;
    kor_handle request_window = 0;
    // The single queue for every window, drained by kor_sys_ui_loop and also by an open menu's
    // loop.
    std::deque<message> queue;
    bool quit = false;
    std::vector<icon_rec> icons;

    // Nonzero only while kor_sys_menu_track is inside its loop.
    kor_handle open_menu = 0;
    // Counts closed menus: the next one may open before a waiter sees this one shut.
    std::uint64_t menus_closed = 0;
    bool choice_made = false;
    int choice = -1;

    int cursor_x = 0, cursor_y = 0;
    kor_handle foreground = 0;
    // While set, sleeps advance now_ms at once instead of blocking.
    bool virtual_clock = false;
    std::uint64_t now_ms = 0;
    std::vector<kor_standin::cursor_move> moves;
    // Counts only real-time sleeps; virtual ones never enter it.
    int sleepers = 0;
    // A one-shot override, taken by the next kor_sys_shell_execute.
    bool shell_result_set = false;
    std::intptr_t shell_result = 0;
};

// Never destroyed: the user-interface thread may outlive static destruction.
desktop &d()
{
    static desktop *state = new desktop;
    return *state;
}

using guard = std::unique_lock<std::mutex>;

// The caller holds the lock.
void logged(const std::string &line)
{
    d().log.push_back(line);
    d().changed.notify_all();
}

std::string hex(kor_handle h)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(h));
    return buf;
}

// Caller holds the lock. The increment comes first, so the first result is 0x101.
kor_handle new_handle()
{
    return ++d().last_handle;
}

std::vector<icon_rec>::iterator find_icon(kor_handle window, std::uint32_t id)
{
    return std::find_if(d().icons.begin(), d().icons.end(),
                        [&](const icon_rec &i) { return i.state.window == window && i.id == id; });
}

// Only regular files count: a directory path fails here.
bool file_exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Runs one queued message as DispatchMessage would; the lock is released
// meanwhile, for the window procedure may call back into the stand-in.
void dispatch(guard &g, const message &m)
{
    auto it = d().windows.find(m.window);
    if (it == d().windows.end())
        return;  // its window is gone: Windows drops the message
    kor_record *rec = it->second.rec;
    g.unlock();
    kor_route_message(rec, m.msg, m.wparam, m.lparam);
    g.lock();
}

// Moves are applied in list order and never removed, so among those already due the last one
// listed wins. For example, with moves (5000,1,1) and (15000,2,2) at now_ms 10000 the cursor is
// (1,1). A set_cursor is overwritten at the next read once any move is due.
void apply_moves()
{
    desktop &s = d();
    for (const auto &m : s.moves) {
        if (m.at_ms <= s.now_ms) {
            s.cursor_x = m.x;
            s.cursor_y = m.y;
        }
    }
}

}  // namespace

// A second open while the class is registered is refused. quit is cleared so that a quit left over
// from an earlier loop does not end the new loop at once.
bool kor_sys_ui_open()
{
    guard g(d().lock);
    if (d().class_registered) {
        logged("class register refused");
        return false;
    }
    d().class_registered = true;
    d().request_window = new_handle();
    d().windows[d().request_window] = window_rec{nullptr, u"DesktopIndicatorHandler", false};
    d().quit = false;
    logged("ui open");
    return true;
}

// Once the request window is erased, kor_sys_post fails until the next open.
void kor_sys_ui_close()
{
    guard g(d().lock);
    d().windows.erase(d().request_window);
    d().request_window = 0;
    d().class_registered = false;
    d().queue.clear();  // the thread's queue goes with the thread
    logged("ui close");  // wakes the waiters
}

// quit is honoured only once the queue is empty, so messages posted before kor_sys_ui_quit still
// run. It is then cleared for the next loop. The lock is held except during dispatch.
void kor_sys_ui_loop()
{
    guard g(d().lock);
    for (;;) {
        d().changed.wait(g, [] { return !d().queue.empty() || d().quit; });
        if (d().queue.empty()) {
            d().quit = false;
            return;
        }
        message m = d().queue.front();
        d().queue.pop_front();
        dispatch(g, m);
    }
}

void kor_sys_ui_quit()
{
    guard g(d().lock);
    d().quit = true;
    d().changed.notify_all();
}

// Fails both before kor_sys_ui_open and after kor_sys_ui_close. wparam is always 0.
bool kor_sys_post(unsigned msg, std::intptr_t lparam)
{
    guard g(d().lock);
    if (!d().windows.count(d().request_window))
        return false;
    d().queue.push_back(message{d().request_window, msg, 0, lparam});
    d().changed.notify_all();
    return true;
}

// Needs an open UI. The record is stored so that dispatch hands it to kor_route_message.
kor_handle kor_sys_window_new(kor_record *rec)
{
    guard g(d().lock);
    if (!d().class_registered)
        return 0;
    kor_handle w = new_handle();
    d().windows[w] = window_rec{rec, u"DesktopIndicatorHandler", true};
    logged("window new");
    return w;
}

// Messages still queued for a destroyed window are dropped when dispatched. An unknown handle logs
// nothing.
void kor_sys_window_destroy(kor_handle window)
{
    guard g(d().lock);
    if (d().windows.erase(window))
        logged("window destroy");
}

namespace {

// The first letter of op picks the action; tip is null only for delete, and flags appear only in
// the log. add is refused when the pair already exists or the window is unknown; modify and delete
// are refused when the pair is absent. A refused call is logged with " refused" appended.
bool icon_call(const char *op, kor_handle window, std::uint32_t id, unsigned flags, kor_handle image,
               const std::u16string *tip)
{
    guard g(d().lock);
    std::string line = std::string("icon ") + op + " id=" + std::to_string(id);
    if (tip)
        line += " flags=" + std::to_string(flags) + " image=" + std::to_string(image) + " tip=" + kor_u16_utf8(*tip);
    auto it = find_icon(window, id);
    bool ok;
    if (op[0] == 'a') {
        ok = it == d().icons.end() && d().windows.count(window);
        if (ok)
            d().icons.push_back(icon_rec{id, kor_standin::icon_state{window, image, kor_u16_utf8(*tip)}});
    } else if (op[0] == 'm') {
        ok = it != d().icons.end();
        if (ok)
            it->state = kor_standin::icon_state{window, image, kor_u16_utf8(*tip)};
    } else {
        ok = it != d().icons.end();
        if (ok)
            d().icons.erase(it);
    }
    logged(ok ? line : line + " refused");
    return ok;
}

}  // namespace

bool kor_sys_icon_add(kor_handle window, std::uint32_t id, kor_handle image, const std::u16string &tip)
{
    return icon_call("add", window, id, 7, image, &tip);
}

bool kor_sys_icon_modify(kor_handle window, std::uint32_t id, kor_handle image, const std::u16string &tip)
{
    return icon_call("modify", window, id, 6, image, &tip);
}

bool kor_sys_icon_delete(kor_handle window, std::uint32_t id)
{
    return icon_call("delete", window, id, 0, 0, nullptr);
}

// operator[] enters an empty menu under the new handle.
kor_handle kor_sys_menu_new()
{
    guard g(d().lock);
    kor_handle m = new_handle();
    d().menus[m];
    logged("menu new");
    return m;
}

void kor_sys_menu_append_text(kor_handle menu, unsigned id, const std::u16string &text)
{
    guard g(d().lock);
    // at throws for a handle that was never made or is already freed; the same holds in the two
    // functions below.
    menu_rec &m = d().menus.at(menu);
    m.items.push_back(kor_u16_utf8(text));
    m.ids.push_back(id);
}

void kor_sys_menu_append_separator(kor_handle menu)
{
    guard g(d().lock);
    menu_rec &m = d().menus.at(menu);
    m.items.push_back("-");
    m.ids.push_back(0);
}

// Call this after appending the items: the position is checked against the items present now, so
// with two items position 2 leaves no default.
void kor_sys_menu_set_default(kor_handle menu, int position)
{
    guard g(d().lock);
    menu_rec &m = d().menus.at(menu);
    // Windows refuses a position beyond the items and keeps no default.
    m.default_position = position >= 0 && position < static_cast<int>(m.items.size()) ? position : -1;
}

void kor_sys_menu_free(kor_handle menu)
{
    guard g(d().lock);
    if (d().menus.erase(menu))
        logged("menu free");
}

// Logs the track even for an empty or unknown menu. The owner becomes foreground without the check
// that kor_sys_set_foreground makes.
void kor_sys_menu_track(kor_handle window, kor_handle menu, int x, int y)
{
    guard g(d().lock);
    desktop &s = d();
    s.foreground = window;
    logged("menu track x=" + std::to_string(x) + " y=" + std::to_string(y));
    auto it = s.menus.find(menu);
    if (it == s.menus.end() || it->second.items.empty())
        return;  // nothing to show: Windows returns at once
    s.open_menu = menu;
    // Cleared so that a pick made for an earlier menu does not close this one at once.
    s.choice_made = false;
    s.changed.notify_all();
    // The menu's own loop: window messages are dispatched while it is open.
    for (;;) {
        s.changed.wait(g, [&] { return s.choice_made || !s.queue.empty(); });
        if (s.choice_made)
            break;
        message m = s.queue.front();
        s.queue.pop_front();
        dispatch(g, m);
    }
    s.open_menu = 0;
    // Counted before the choice is queued. Both happen under one hold of the lock, so pick returns
    // only after the KOR_WM_COMMAND is already queued.
    ++s.menus_closed;
    s.changed.notify_all();
    // The menu must still exist here; freeing it from a message dispatched while it was open makes
    // at throw.
    const menu_rec &shown = s.menus.at(menu);
    int pos = s.choice;
    // A position that is out of range, a separator, or -1 closes the menu without a command.
    if (pos >= 0 && pos < static_cast<int>(shown.items.size()) && shown.items[pos] != "-") {
        s.queue.push_back(message{window, KOR_WM_COMMAND, shown.ids[pos], 0});
        logged("menu chose " + std::to_string(pos));
    } else {
        logged("menu closed");
    }
}

void kor_sys_cursor_pos(int *x, int *y)
{
    guard g(d().lock);
    if (d().virtual_clock)
        apply_moves();
    *x = d().cursor_x;
    *y = d().cursor_y;
}

// The lock is released for a real sleep so that other threads run meanwhile. sleepers counts this
// thread for the whole interval, which lets a test see that a wait has begun.
void kor_sys_sleep_ms(std::uint32_t ms)
{
    guard g(d().lock);
    if (d().virtual_clock) {
        d().now_ms += ms;
        return;
    }
    ++d().sleepers;
    d().changed.notify_all();
    g.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    g.lock();
    --d().sleepers;
}

// Returns 0 for a missing path or one that is not a regular file. It returns 1 when the first four
// bytes are not an icon header, and that includes any file shorter than four bytes. Otherwise a
// new handle is returned and its path remembered.
kor_handle kor_sys_icon_load(const char *path)
{
    guard g(d().lock);
    logged(std::string("icon load ") + path);
    std::ifstream in(path, std::ios::binary);
    if (!in || !file_exists(path))
        return 0;
    char head[4] = {};
    in.read(head, 4);
    // An icon file starts with a zero word and type 1.
    if (in.gcount() != 4 || head[0] != 0 || head[1] != 0 || head[2] != 1 || head[3] != 0)
        return 1;
    kor_handle icon = new_handle();
    d().loaded_icons[icon] = path;
    return icon;
}

// Refused for a handle not from kor_sys_icon_load, or one freed already.
void kor_sys_icon_free(kor_handle icon)
{
    guard g(d().lock);
    logged(d().loaded_icons.erase(icon) ? "icon free " + std::to_string(icon) : "icon free refused");
}

// std::map iterates in handle order, so with duplicate titles the oldest window is returned.
kor_handle kor_sys_find_window(const std::u16string &title)
{
    guard g(d().lock);
    for (const auto &[h, w] : d().windows)
        if (w.top_level && w.title == title)
            return h;
    return 0;
}

void kor_sys_window_flash(kor_handle window)
{
    guard g(d().lock);
    logged("flash window=" + hex(window));
}

void kor_sys_window_place(kor_handle window, std::intptr_t after)
{
    guard g(d().lock);
    logged("place window=" + hex(window) + " after=" + std::to_string(after));
}

kor_handle kor_sys_foreground()
{
    guard g(d().lock);
    return d().foreground;
}

// Only known windows are accepted: 0 or a destroyed handle is logged as refused and the foreground
// stays as it was.
void kor_sys_set_foreground(kor_handle window)
{
    guard g(d().lock);
    if (!d().windows.count(window)) {
        logged("foreground " + hex(window) + " refused");
        return;
    }
    d().foreground = window;
    logged("foreground " + hex(window));
}

void kor_sys_play_sound(const std::u16string &file, std::uint32_t flags)
{
    guard g(d().lock);
    char f[16];
    std::snprintf(f, sizeof f, "0x%x", flags);
    logged(std::string("sound flags=") + f + " file=" + kor_u16_utf8(file));
}

std::intptr_t kor_sys_shell_execute(const char *file)
{
    guard g(d().lock);
    logged(std::string("shell ") + file);
    if (d().shell_result_set) {
        d().shell_result_set = false;
        return d().shell_result;
    }
    // The override, when set, wins once; otherwise the result depends only on whether the file
    // exists.
    return file_exists(file) ? 42 : 2;  // 2: file not found
}

namespace kor_standin {

// Indicator windows and the request window stay, since the user-interface thread still owns them;
// only foreign windows are dropped. Icons, menus, the queue and menus_closed are left as they are.
void reset()
{
    guard g(d().lock);
    desktop &s = d();
    s.log.clear();
    for (auto it = s.windows.begin(); it != s.windows.end();)
        it = it->second.rec || it->first == s.request_window ? std::next(it) : s.windows.erase(it);
    s.cursor_x = s.cursor_y = 0;
    s.foreground = 0;
    s.virtual_clock = false;
    s.now_ms = 0;
    s.moves.clear();
    s.shell_result_set = false;
}

std::vector<std::string> calls()
{
    guard g(d().lock);
    return d().log;
}

// Compares whole lines, and lines logged before the call count too.
bool wait_call(const std::string &line, std::chrono::milliseconds limit)
{
    guard g(d().lock);
    return d().changed.wait_for(g, limit, [&] {
        return std::find(d().log.begin(), d().log.end(), line) != d().log.end();
    });
}

// kor_sys_ui_close clears class_registered and logs, which wakes this wait.
bool wait_no_ui(std::chrono::milliseconds limit)
{
    guard g(d().lock);
    return d().changed.wait_for(g, limit, [] { return !d().class_registered; });
}

std::vector<std::pair<std::uint32_t, icon_state>> icons()
{
    guard g(d().lock);
    std::vector<std::pair<std::uint32_t, icon_state>> out;
    for (const auto &i : d().icons)
        out.emplace_back(i.id, i.state);
    return out;
}

bool wait_icon(std::uint32_t id, bool shown, std::chrono::milliseconds limit)
{
    guard g(d().lock);
    return d().changed.wait_for(g, limit, [&] {
        bool there = std::any_of(d().icons.begin(), d().icons.end(), [&](const icon_rec &i) { return i.id == id; });
        return there == shown;
    });
}

// The cursor is moved before the post so that the handler reads (x, y). The id goes in wparam and
// the mouse message in lparam, addressed to the icon's own window. The message stays queued until
// some loop dispatches it.
bool click(std::uint32_t id, unsigned mouse_message, int x, int y)
{
    guard g(d().lock);
    auto it = std::find_if(d().icons.begin(), d().icons.end(), [&](const icon_rec &i) { return i.id == id; });
    if (it == d().icons.end())
        return false;
    d().cursor_x = x;
    d().cursor_y = y;
    d().queue.push_back(message{it->state.window, KOR_WM_ICON, id, static_cast<std::intptr_t>(mouse_message)});
    d().changed.notify_all();
    return true;
}

// Requiring that no choice has been made keeps a picked menu that has not yet closed from being
// reported again.
bool wait_menu(menu_state *menu, std::chrono::milliseconds limit)
{
    guard g(d().lock);
    if (!d().changed.wait_for(g, limit, [] { return d().open_menu != 0 && !d().choice_made; }))
        return false;
    const menu_rec &m = d().menus.at(d().open_menu);
    menu->items = m.items;
    menu->default_position = m.default_position;
    return true;
}

// False when no menu is open or one was already picked. Otherwise it waits up to ten seconds for
// the close.
bool pick(int position)
{
    guard g(d().lock);
    if (!d().open_menu || d().choice_made)
        return false;
    d().choice = position;
    d().choice_made = true;
    d().changed.notify_all();
    // Back once the menu has closed and posted its choice, as a user's click
    // would have it. A queued right-click may open the next menu at once, so
    // this one's close is counted rather than seen as no menu open.
    std::uint64_t closed = d().menus_closed;
    return d().changed.wait_for(g, std::chrono::seconds(10), [&] { return d().menus_closed != closed; });
}

void set_cursor(int x, int y)
{
    guard g(d().lock);
    d().cursor_x = x;
    d().cursor_y = y;
}

// Move times count from this call, since now_ms restarts at 0.
void use_virtual_clock(std::vector<cursor_move> moves)
{
    guard g(d().lock);
    d().virtual_clock = true;
    d().now_ms = 0;
    d().moves = std::move(moves);
}

std::uint64_t virtual_now_ms()
{
    guard g(d().lock);
    return d().now_ms;
}

int sleepers()
{
    guard g(d().lock);
    return d().sleepers;
}

handle add_window(const std::u16string &title)
{
    guard g(d().lock);
    kor_handle w = new_handle();
    d().windows[w] = window_rec{nullptr, title, true};
    return w;
}

handle foreground()
{
    guard g(d().lock);
    return d().foreground;
}

// Unlike kor_sys_set_foreground, any value is taken without a check and nothing is logged.
void set_foreground(handle window)
{
    guard g(d().lock);
    d().foreground = window;
}

void next_shell_result(std::intptr_t result)
{
    guard g(d().lock);
    d().shell_result_set = true;
    d().shell_result = result;
}

}  // namespace kor_standin
