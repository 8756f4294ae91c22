// Removal benchmark (not shipped): times the product's RemoveTree against the dependency's
// plain recursive Poco::File::remove on identical trees.
// Usage:
//   removal_bench make FOLDER [FILES FOLDERS BYTES]
//       builds a tree of FILES files of BYTES bytes spread over FOLDERS leaf folders
//       (default 10000 files, 200 folders, 2048 bytes: about 20 MB)
//   removal_bench remove FOLDER [poco | threads N]
//       removes one existing folder with RemoveTree (with N deleting threads, or its own count)
//       or with Poco::File::remove, and prints the time
//   removal_bench take FOLDER SIGNAL [threads N] [holds N]
//       takes the folder, the removal's first phase (on N threads, or its own count; holding at
//       most N entries, or the removal's own allowance), writes SIGNAL.taken with the entries held
//       and checked and this process's handle count (where the system counts them), waits for SIGNAL.go to appear (the caller
//       counts open files meanwhile), deletes it (the second phase) and prints both times
//   removal_bench probe FOLDER
//       at the bottom of a chain FOLDER\d\...\d (folders named "d"), times each platform
//       call the removal may make for an entry there, and prints microseconds per call
// Exit code 0 on success, 1 on a failure, 2 on a usage error.

#include <windows.h>
#include <winternl.h>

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

// FOLDER\d\d\...\d (DEPTH folders below FOLDER) and f.txt at the bottom; the bottom's long
// path, empty on a failure.
double NowMs();

// Times one kind of call at the bottom of the chain: microseconds per call over a fixed count.
template <class Call>
void TimeCall(const char* what, Call call) {
    constexpr int kCalls = 40;
    const double start = NowMs();
    for (int i = 0; i < kCalls; ++i) {
        if (!call()) {
            std::printf("%s: failed\n", what);
            return;
        }
    }
    std::printf("%-52s %9.1f us\n", what, (NowMs() - start) * 1000.0 / kCalls);
}

// The calls a removal may make for one entry at the bottom of the chain under root.
int Probe(const std::string& root) {
    std::wstring bottom(root.begin(), root.end());
    if (bottom.compare(0, 4, L"\\\\?\\") != 0) bottom = L"\\\\?\\" + bottom;
    int depth = 0;
    for (;;) {
        const std::wstring next = bottom + L"\\d";
        if (GetFileAttributesW(next.c_str()) == INVALID_FILE_ATTRIBUTES) break;
        bottom = next;
        ++depth;
    }
    const std::wstring file = bottom + L"\\f.txt";
    std::printf("depth %d, path %zu characters\n", depth, file.size());
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const auto openByPath = [&](DWORD access) {
        return CreateFileW(file.c_str(), access, kShare, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    };
    const HANDLE folder = CreateFileW(bottom.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, kShare,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const HANDLE entry = openByPath(FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    if (folder == INVALID_HANDLE_VALUE || entry == INVALID_HANDLE_VALUE) return 1;
    const auto openByName = [&](HANDLE* opened) {
        UNICODE_STRING name;
        wchar_t text[] = L"f.txt";
        name.Buffer = text;
        name.Length = name.MaximumLength = static_cast<USHORT>(5 * sizeof(wchar_t));
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, folder, nullptr);
        IO_STATUS_BLOCK io = {};
        return NtOpenFile(opened, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io, kShare,
                          FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT |
                              FILE_SYNCHRONOUS_IO_NONALERT) >= 0;
    };
    TimeCall("CreateFileW by the whole path, and CloseHandle", [&] {
        const HANDLE opened = openByPath(FILE_READ_ATTRIBUTES | SYNCHRONIZE);
        return opened != INVALID_HANDLE_VALUE && CloseHandle(opened);
    });
    TimeCall("NtOpenFile by name in the open folder, and CloseHandle", [&] {
        HANDLE opened = nullptr;
        return openByName(&opened) && CloseHandle(opened);
    });
    TimeCall("GetFileAttributesW by the whole path", [&] {
        return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
    });
    TimeCall("GetFinalPathNameByHandleW (DOS form)", [&] {
        std::vector<wchar_t> buffer(32768);
        const DWORD length = GetFinalPathNameByHandleW(entry, buffer.data(), 32768, VOLUME_NAME_DOS);
        return length > 0 || GetLastError() == ERROR_MORE_DATA;
    });
    using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    const auto queryObject = reinterpret_cast<QueryObject>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    TimeCall("NtQueryObject (the object's name)", [&] {
        std::vector<unsigned char> buffer(70000);
        ULONG returned = 0;
        return queryObject(entry, 1, buffer.data(), static_cast<ULONG>(buffer.size()), &returned) == 0;
    });
    TimeCall("NtQueryInformationFile (FileInternalInformation)", [&] {
        FILE_INTERNAL_INFORMATION information;
        IO_STATUS_BLOCK io = {};
        return NtQueryInformationFile(entry, &io, &information, sizeof(information),
                                      FileInternalInformation) >= 0;
    });
    TimeCall("GetFileInformationByHandleEx (FileIdBothDirectoryInfo)", [&] {
        std::vector<unsigned char> buffer(64 * 1024);
        return GetFileInformationByHandleEx(folder, FileIdBothDirectoryRestartInfo, buffer.data(),
                                            static_cast<DWORD>(buffer.size())) != FALSE;
    });
    // The delete mark set and taken back through a handle held for deletion with no sharing.
    const HANDLE doomed = CreateFileW(file.c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0,
                                      nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    TimeCall("SetFileInformationByHandle (FileDispositionInfo), set and taken back", [&] {
        FILE_DISPOSITION_INFO disposition = {TRUE};
        const bool set = SetFileInformationByHandle(doomed, FileDispositionInfo, &disposition,
                                                    sizeof(disposition)) != FALSE;
        disposition.DeleteFile = FALSE;
        return SetFileInformationByHandle(doomed, FileDispositionInfo, &disposition,
                                          sizeof(disposition)) != FALSE && set;
    });
    CloseHandle(doomed);
    CloseHandle(entry);
    CloseHandle(folder);
    return 0;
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

double MsSince(const LARGE_INTEGER& start) {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// The removal's two phases apart: the take, a pause at its peak for the caller to count open
// files (until SIGNAL.go appears, at most ten minutes), then the deletes.
int TakeThenDelete(const std::string& folder, const std::string& signal, unsigned threads, size_t mostHeld) {
    try {
        LARGE_INTEGER start;
        QueryPerformanceCounter(&start);
        HoldAllowance holds(mostHeld);
        TakenTree tree(folder, threads, std::string(), nullptr, false, &holds);
        const double takeMs = MsSince(start);
        DWORD handles = 0;
        GetProcessHandleCount(GetCurrentProcess(), &handles);
        // Wine counts no handles (0): there the caller counts its server's open files instead.
        const std::string counts = "held=" + std::to_string(tree.HeldEntries()) +
                                   " checked=" + std::to_string(tree.CheckedEntries()) +
                                   " peak_holds=" + std::to_string(holds.Peak()) +
                                   (handles != 0 ? " handles=" + std::to_string(handles) : std::string());
        FILE* taken = std::fopen((signal + ".taken").c_str(), "wb");
        if (taken == nullptr) return 1;
        std::fputs(counts.c_str(), taken);
        std::fclose(taken);
        for (int waited = 0; GetFileAttributesA((signal + ".go").c_str()) == INVALID_FILE_ATTRIBUTES; waited += 10) {
            if (waited > 600000) return 1;
            Sleep(10);
        }
        QueryPerformanceCounter(&start);
        tree.Delete();
        std::printf("take_ms=%.1f delete_ms=%.1f %s\n", takeMs, MsSince(start), counts.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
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
    if (command == "probe" && argumentCount == 3) return Probe(arguments[2]);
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
    if (command == "take" && argumentCount >= 4 && argumentCount % 2 == 0) {
        int threads = 0;
        long mostHeld = static_cast<long>(kMostEntriesHeld);
        for (int i = 4; i + 1 < argumentCount; i += 2) {
            const std::string option = arguments[i];
            const long value = std::atol(arguments[i + 1]);
            if (option == "threads" && value >= 1) threads = static_cast<int>(value);
            else if (option == "holds" && value >= 0) mostHeld = value;
            else return 2;
        }
        return TakeThenDelete(arguments[2], arguments[3], static_cast<unsigned>(threads),
                              static_cast<size_t>(mostHeld));
    }
    std::fprintf(stderr,
                 "usage: removal_bench make FOLDER [FILES FOLDERS BYTES]\n"
                 "       removal_bench take FOLDER SIGNAL [threads N] [holds N]\n"
                 "       removal_bench remove FOLDER [poco | threads N]\n"
                 "       removal_bench probe FOLDER\n");
    return 2;
}
