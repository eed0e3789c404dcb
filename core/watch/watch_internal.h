// What the watcher client's files share, and its test hook.
#pragma once

// The configuration path (value of VORX_JBC_CONFIG_FILE in "vorx_tailor"),
// read on first need and kept until watch_shutdown; null when there is none.
const char *watch_config_path();

// Test hook: the seconds that connecting (30) and each command (20) may
// take; values <= 0 restore the defaults.
void watch_set_timeouts(int connect_seconds, int command_seconds);
