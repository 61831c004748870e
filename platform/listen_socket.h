// Listening sockets that no other program can share.
//
// The web server library's default opens its listeners with SO_REUSEPORT: a second listener of
// the same user may then bind a port that is already serving, and the kernel splits the new
// connections between the two, so requests (session cookies included) could reach another
// program. Our listeners only allow a rebind over connections that are still closing
// (SO_REUSEADDR); a port that is taken is a failed bind.
#pragma once

#include <sys/socket.h>

namespace tavrin {

inline void unshared_listener_options(int fd) noexcept {
  const int yes = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

}  // namespace tavrin
