// What the watcher tests ask of the platform itself.
#pragma once

namespace watchtest {

// Starts Windows Sockets where there is such a thing (the host's duty).
void start_sockets();
// Open descriptors or handles of this process.
long open_handles();
// Whether this process has a child of its own (running or a zombie).
bool child_left();
// Has ended children reaped by the system (SIGCHLD ignored), as some hosts
// do, or restores the default; nothing where there is no such signal.
void ignore_ended_children(bool ignore);

}  // namespace watchtest
