// The simulated board is a directory on the host (its "board root"). Every
// absolute path the program uses ("/media/mmc/DCIM/...", "/usr/html/lang",
// "/rebooting") is resolved inside it at the moment of the call. A path never
// leaves the root: ".." stops at the root and symbolic links are followed as
// if the root were "/".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Sets the board root (made absolute and canonical). -1 when it is not a
// directory (or is the host's "/"). nullptr or "" forgets the root.
int board_root_set(const char* dir);
// The canonical board root, or "" when none is set (a copy: another thread may set a new root).
std::string board_root();
// Takes "--root DIR" (removing it from argv) or else $DVR_ROOT. 0, or -1 with a message when neither names a directory.
int board_root_from_args(int& argc, char** argv);

// Maps a logical path of the program to the host path inside the board root.
// Relative paths are taken from the root's "/". Links are resolved inside the
// root, the last component included unless follow_last is false (for the calls
// that act on a link itself: lstat, unlink, rename, mkdir, symlink). 0, or -1
// with errno set as the kernel would for the path (ENOENT or ENOTDIR when a
// component before the last is missing or not a directory, ENAMETOOLONG, ELOOP
// after 40 links), EINVAL for an embedded NUL, ENOENT when no root is set.
int board_map_path(std::string_view logical, std::string& host, bool follow_last = true);
// The same, for callers that only log on failure: "" on failure.
std::string board_path(std::string_view logical);
// The logical path ("/media/mmc/x") of a host path inside the root; "" when it lies outside.
std::string board_logical_path(std::string_view host);

// Files of the simulated board itself (shell record, control channel,
// screenshots, board settings), kept under "sim/" in the root.
std::string board_sim_path(std::string_view name);
