#include "platform/path_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

namespace {

// maxLinks bounds the symbolic links followed, as the kernel's ELOOP does.
constexpr int maxLinks = 40;

// pushComponents puts the names of path on todo so that the first name is
// popped first.
void pushComponents(const std::string& path, std::vector<std::string>& todo) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      slash = path.size();
    }
    if (slash > start) {
      names.push_back(path.substr(start, slash - start));
    }
    start = slash + 1;
  }
  todo.insert(todo.end(), names.rbegin(), names.rend());
}

std::string parentOf(const std::string& dir) {
  size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// checkEntry checks what only root may own and write: the entry at path,
// seen without following it.
Error checkEntry(const std::string& path, const struct stat& st) {
  if (st.st_uid != 0) {
    return Errorf("{} is owned by uid {}, not root", path, st.st_uid);
  }
  if (S_ISLNK(st.st_mode)) {
    return Error();  // its own mode means nothing
  }
  bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersWrite && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0)) {
    return Errorf("{} is writable by group or others (mode {:04o})", path, st.st_mode & 07777);
  }
  return Error();
}

}  // namespace

Error CheckTrustedFile(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    return Errorf("{}: not an absolute path", path);
  }
  struct stat st;
  if (::lstat("/", &st) != 0) {
    return Errorf("/: {}", ErrnoText(errno));
  }
  if (Error err = checkEntry("/", st); err.Failed()) {
    return err;
  }
  // dir is a directory already found safe, reached without a symbolic link
  // (each was replaced by its target), so its parent is the one checked
  // before it.
  std::string dir = "/";
  std::vector<std::string> todo;
  pushComponents(path, todo);
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") {
      continue;
    }
    if (name == "..") {
      dir = parentOf(dir);
      continue;
    }
    std::string next = join(dir, name);
    if (::lstat(next.c_str(), &st) != 0) {
      return Errorf("{}: {}", next, ErrnoText(errno));
    }
    if (Error err = checkEntry(next, st); err.Failed()) {
      return err;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > maxLinks) {
        return Errorf("{}: too many levels of symbolic links", path);
      }
      std::string target(4096, '\0');
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) {
        return Errorf("{}: {}", next, ErrnoText(errno));
      }
      target.resize(static_cast<size_t>(n));
      if (!target.empty() && target[0] == '/') {
        dir.assign(1, '/');
      }
      pushComponents(target, todo);
      continue;
    }
    bool last = todo.empty();
    if (S_ISDIR(st.st_mode) && !last) {
      dir = next;
      continue;
    }
    if (S_ISREG(st.st_mode) && last) {
      return Error();
    }
    return Errorf("{} is not a {}", next, last ? "regular file" : "directory");
  }
  return Errorf("{} is not a regular file", path);
}

}  // namespace platform
