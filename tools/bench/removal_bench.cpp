// Removal benchmark (not shipped): times the product's RemoveTree against the dependency's
// plain recursive Poco::File::remove on identical trees.
// Usage:
//   removal_bench make FOLDER [FILES FOLDERS BYTES]
//       builds a tree of FILES files of BYTES bytes spread over FOLDERS leaf folders
//       (default 10000 files, 200 folders, 2048 bytes: about 20 MB)
//   removal_bench remove FOLDER [poco | threads N]
//       removes one existing folder with RemoveTree (with N deleting threads, or its own count)
//       or with Poco::File::remove, and prints the time
// Exit code 0 on success, 1 on a failure, 2 on a usage error.

#include <windows.h>

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "folders/removetree.h"

namespace {

constexpr int kGroupFolders = 10;

struct TreeShape {
    int files = 10000;
    int folders = 200;
    int bytes = 2048;
};

bool MakeFolder(const std::string& path) {
    return CreateDirectoryA(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// FOLDER\gNN\dNNN\fNNNNN.bin: leaf folders grouped under ten group folders, files dealt out
// evenly over the leaves.
bool MakeTree(const std::string& root, const TreeShape& shape) {
    if (!MakeFolder(root)) return false;
    std::vector<char> content(shape.bytes);
    for (int i = 0; i < shape.bytes; ++i) content[i] = static_cast<char>('a' + i % 26);
    std::vector<std::string> leaves;
    for (int leaf = 0; leaf < shape.folders; ++leaf) {
        char name[64];
        std::snprintf(name, sizeof(name), "\\g%02d", leaf % kGroupFolders);
        const std::string group = root + name;
        std::snprintf(name, sizeof(name), "\\d%03d", leaf);
        leaves.push_back(group + name);
        if (!MakeFolder(group) || !MakeFolder(leaves.back())) return false;
    }
    for (int i = 0; i < shape.files; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "\\f%05d.bin", i);
        const std::string path = leaves[i % leaves.size()] + name;
        const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        DWORD written = 0;
        const BOOL ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()),
                                  &written, nullptr);
        CloseHandle(file);
        if (!ok || written != content.size()) return false;
    }
    return true;
}

double NowMs() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return value;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return 1000.0 * static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Runs one removal and returns its time in ms; a negative value when it failed.
template <class Removal>
double TimeRemoval(const char* label, const std::string& folder, Removal removal) {
    const double start = NowMs();
    try {
        removal(folder);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s failed: %s\n", label, error.what());
        return -1;
    }
    const double elapsed = NowMs() - start;
    if (GetFileAttributesA(folder.c_str()) != INVALID_FILE_ATTRIBUTES) {
        std::fprintf(stderr, "%s left %s behind\n", label, folder.c_str());
        return -1;
    }
    return elapsed;
}

TreeShape ReadShape(char** arguments, int count) {
    TreeShape shape;
    if (count >= 3) {
        shape.files = std::atoi(arguments[0]);
        shape.folders = std::atoi(arguments[1]);
        shape.bytes = std::atoi(arguments[2]);
    }
    return shape;
}

}  // namespace

int main(int argumentCount, char** arguments) {
    const std::string command = argumentCount > 1 ? arguments[1] : "";
    if (command == "make" && (argumentCount == 3 || argumentCount == 6)) {
        const TreeShape shape = ReadShape(arguments + 3, argumentCount - 3);
        if (!MakeTree(arguments[2], shape)) {
            std::fprintf(stderr, "cannot build the tree %s\n", arguments[2]);
            return 1;
        }
        return 0;
    }
    if (command == "remove" && argumentCount >= 3 && argumentCount <= 5) {
        const std::string method = argumentCount >= 4 ? arguments[3] : "";
        const bool poco = method == "poco" && argumentCount == 4;
        const int threads = method == "threads" && argumentCount == 5 ? std::atoi(arguments[4]) : 0;
        if (!poco && argumentCount != 3 && threads < 1) return 2;
        const double ms =
            poco ? TimeRemoval("Poco::File::remove", arguments[2],
                               [](const std::string& path) { Poco::File(path).remove(true); })
                 : TimeRemoval("RemoveTree", arguments[2], [threads](const std::string& path) {
                       RemoveTree(path, static_cast<unsigned>(threads));
                   });
        if (ms < 0) return 1;
        std::printf("%s_ms=%.1f\n", poco ? "poco" : "removetree", ms);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: removal_bench make FOLDER [FILES FOLDERS BYTES]\n"
                 "       removal_bench remove FOLDER [poco | threads N]\n");
    return 2;
}
