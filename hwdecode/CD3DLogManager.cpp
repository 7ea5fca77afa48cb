#include "hwdecode/CD3DLogManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace hwdecode {

namespace {

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes the folder and its parents (0700 for what is new); true when it exists afterwards.
bool MakeFolders(const std::string& folder) {
    if (folder.empty()) {
        return false;
    }
    struct stat info {};
    if (stat(folder.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode);
    }
    const std::string parent = FolderOf(folder);
    if (parent != folder && !MakeFolders(parent)) {
        return false;
    }
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string StateFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/tarv";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.local/state/tarv";
    }
    return {};
}

std::string ChoosePath(const std::string& programPath) {
    const std::string beside = CD3DLogManager::LogPathBeside(programPath);
    if (beside.empty() || access(FolderOf(beside).c_str(), W_OK | X_OK) == 0) {
        return beside;
    }
    // The state folder is made only when a line is written.
    const std::string folder = StateFolder();
    return folder.empty() ? beside : folder + "/" + NameOf(beside);
}

}  // namespace

std::string RunningProgramPath() {
    std::vector<char> buffer(4096);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) {
        return {};
    }
    return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string CD3DLogManager::LogPathBeside(const std::string& programPath) {
    if (programPath.empty()) {
        return {};
    }
    const size_t slash = programPath.rfind('/');
    const size_t dot = programPath.rfind('.');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // A dot that starts the name (".hidden") is not an extension.
    if (dot != std::string::npos && dot > nameStart) {
        return programPath.substr(0, dot) + ".log";
    }
    return programPath + ".log";
}

CD3DLogManager::CD3DLogManager() : path_(ChoosePath(RunningProgramPath())) {}

CD3DLogManager::CD3DLogManager(const std::string& programPath) : path_(ChoosePath(programPath)) {}

void CD3DLogManager::WriteLog(std::u16string line) {
    if (path_.empty() || line.empty()) {
        return;
    }
    std::string bytes;
    bytes.reserve(line.size() * 2);
    for (char16_t unit : line) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
    }
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    int fd = open(path_.c_str(), kFlags, 0644);
    if (fd < 0 && errno == ENOENT && MakeFolders(FolderOf(path_))) {
        fd = open(path_.c_str(), kFlags, 0644);
    }
    if (fd < 0) {
        return;
    }
    // One write for the line; a regular file takes it whole unless the disk is full, when
    // the rest is lost like a line that could not be written at all.
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written > 0) {
        fsync(fd);
    }
    close(fd);
}

}  // namespace hwdecode
