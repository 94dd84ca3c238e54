// rzt-etc-overlay UPPER WORK PROGRAM [ARG...]
//
// Runs PROGRAM with /etc overlaid: reads see the host's /etc, while every
// change lands in UPPER (WORK is overlayfs's scratch directory on the same
// file system). Started by `ip netns exec`, which has already given this
// process a mount namespace of its own, so the overlay is seen by PROGRAM
// and its children only.

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s UPPER WORK PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  // Keep our mounts from propagating back, whatever the caller set up.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    std::fprintf(stderr, "rzt-etc-overlay: make / a slave: %s\n", std::strerror(errno));
    return 1;
  }
  std::string options = std::string("lowerdir=/etc,upperdir=") + argv[1] + ",workdir=" + argv[2];
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
    std::fprintf(stderr, "rzt-etc-overlay: mount overlay on /etc: %s\n", std::strerror(errno));
    return 1;
  }
  ::execvp(argv[3], argv + 3);
  std::fprintf(stderr, "rzt-etc-overlay: exec %s: %s\n", argv[3], std::strerror(errno));
  return 127;
}
