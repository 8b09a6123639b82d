// Where pipe names live in the file system, and the safe creation of the
// directories above a pipe's socket.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os2/os2_internal.h"

namespace {

// The components of a pipe name: "\PIPE\TOLAN\ROVAD" gives PIPE, TOLAN,
// ROVAD. Either slash separates. False for a name that does not start with
// a separator, or has an empty, "." or ".." component.
bool split_name(const char* name, std::vector<std::string>* parts) {
    if (name == nullptr || (name[0] != '\\' && name[0] != '/')) return false;
    std::string part;
    for (const char* p = name + 1;; ++p) {
        if (*p == '\\' || *p == '/' || *p == '\0') {
            if (part.empty() || part == "." || part == ".." || part.size() > 255) return false;
            parts->push_back(part);
            part.clear();
            if (*p == '\0') break;
        } else {
            part += *p;
        }
    }
    return !parts->empty();
}

std::string strip_trailing_slashes(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// A directory we may keep sockets in: a real directory (no symlink), ours,
// and not writable by group or others.
APIRET check_dir(const std::string& dir) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return OS2_ERROR_PATH_NOT_FOUND;
    if (!S_ISDIR(st.st_mode)) return OS2_ERROR_ACCESS_DENIED;
    if (st.st_uid != geteuid()) return OS2_ERROR_ACCESS_DENIED;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return OS2_ERROR_ACCESS_DENIED;
    return OS2_NO_ERROR;
}

// mkdir, where an existing entry is fine (it is checked afterwards).
bool make_dir(const std::string& dir) {
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

std::string os2_pipe_root() {
    const char* root = std::getenv("OS2_PIPE_ROOT");
    if (root != nullptr && *root != '\0') return strip_trailing_slashes(root);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0')
        return strip_trailing_slashes(runtime) + "/os2";
    return "/tmp/os2-" + std::to_string(geteuid());
}

std::string os2_pipe_path_in(const std::string& root, const char* name) {
    std::vector<std::string> parts;
    if (root.empty() || !split_name(name, &parts)) return {};
    std::string path = strip_trailing_slashes(root);
    for (const auto& part : parts) path += "/" + part;
    return path;
}

std::string os2_pipe_path(const char* name) { return os2_pipe_path_in(os2_pipe_root(), name); }

namespace os2_detail {

APIRET make_pipe_dirs(const char* name, std::string* path) {
    std::vector<std::string> parts;
    if (!split_name(name, &parts)) return OS2_ERROR_PATH_NOT_FOUND;
    std::string dir = strip_trailing_slashes(os2_pipe_root());

    // The directories above the root are the environment's; create what is
    // missing of them but judge only the root and what lies below it.
    for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1))
        make_dir(dir.substr(0, pos));
    if (!make_dir(dir)) return OS2_ERROR_PATH_NOT_FOUND;
    if (APIRET rc = check_dir(dir)) return rc;

    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        dir += "/" + parts[i];
        if (!make_dir(dir)) return OS2_ERROR_PATH_NOT_FOUND;
        if (APIRET rc = check_dir(dir)) return rc;
    }
    *path = dir + "/" + parts.back();
    return OS2_NO_ERROR;
}

}  // namespace os2_detail
