// Demo and benchmark helper (not shipped): installs the client the way its installer does,
// writes the client's user data, starts the installed client, reports what an uninstall
// should remove and times a program run.
// Usage:
//   demo_setup [install] [--files N] [--client PATH] [--uninstaller PATH] [--no-older]
//       copies VantorelClient.exe, uninstall.exe and a generated logo.ico into the base
//       install folder, adds N extra files in folders of 50 (a larger install), leaves an
//       older generation's folder beside it unless --no-older, then runs OSPostInstallTasks
//       (links, uninstall entry, URI scheme). PATHs default to the files beside this program.
//   demo_setup user-data           writes the client's user data (see UserDataFiles)
//   demo_setup start-client [OPTIONS...]   starts the installed client with OPTIONS and waits
//       until its window exists
//   demo_setup state               one line per item: ID|present or absent (or intact,
//       changed)|detail
//   demo_setup wait-exit NAME MS   waits until no process of that image name runs
//   demo_setup run-timed PROGRAM [ARGS...]   runs a program to its end, prints its wall time
// Exit code 0 on success, 1 on a failed step, 2 on a usage error, 3 when wait-exit timed out.

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clientinstallerwindows.h"
#include "process/processcontrol.h"

namespace {

// Handed to FindProcessByName without an extension, while the state output prints the name with
// .exe.
constexpr char kClientName[] = "VantorelClient";
// Both registry paths are relative to HKEY_CURRENT_USER, where KeyExists opens them; PrintState
// puts the HKCU prefix in front only for display.
constexpr char kUninstallEntry[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tavrene VantorelClient";
constexpr char kUriSchemeKey[] = "Software\\Classes\\vantorellaunch";
// The leading backslash lets the name be appended directly to a SpecialFolder result, which has no
// trailing one.
constexpr char kLinkFileName[] = "\\Vantorel Client.lnk";
constexpr char kOlderFolderName[] = "VantorelClient_V2";
constexpr int kFilesPerFolder = 50;
constexpr int kExtraFileBytes = 2048;

// Texts of the client's user data; the state check compares them byte for byte.
constexpr char kUserDocumentText[] = "Notes kept by the Vantorel client's user.\r\n";
// WriteUserData writes these texts without their terminating null, so the string comparison in
// PrintUserFile matches an untouched file exactly.
constexpr char kUserSettingsText[] = "[client]\r\nserver=example\r\nvolume=7\r\n";

// Cuts the running program's full path at its last backslash, so the result has no trailing
// separator and callers add their own.
std::string ProgramFolder() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder = path;
    return folder.substr(0, folder.find_last_of('\\'));
}

// FALSE asks Windows not to create the folder, so a query from the state command leaves the disk
// as it was. The result is an empty string when Windows cannot supply the path.
std::string SpecialFolder(int folderId) {
    char path[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathA(nullptr, path, folderId, FALSE)) return std::string();
    return path;
}

// Asks ClientInstaller for the folder instead of building the path here, so this helper follows
// the installer's own choice. The call's result is not examined; Install tests for an empty string
// instead.
std::string BaseInstallFolder() {
    ClientInstaller installer;
    std::string folder;
    installer.OSGetBaseInstallDir(folder);
    return folder;
}

std::string RootInstallFolder() {
    ClientInstaller installer;
    std::string folder;
    installer.OSGetRootInstallDir(folder);
    return folder;
}

// GetTempPathA ends its path with a backslash, unlike the other folder functions here, so
// NewestCopyPath appends names without adding one.
std::string TempFolder() {
    char path[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, path);
    return path;
}

// (user document, user settings): a document in the user's Documents folder and a settings
// file in a sibling of the install folders under the maker's folder.
std::pair<std::string, std::string> UserDataFiles() {
    // WriteUserData and PrintState both take the paths from here, so the files that are checked
    // are the files that were written. The first member pairs with kUserDocumentText and the
    // second with kUserSettingsText.
    return {SpecialFolder(CSIDL_PERSONAL) + "\\Vantorel\\notes.txt",
            RootInstallFolder() + "\\VantorelData\\settings.ini"};
}

// True for folders as well as files. Any failure to read the attributes counts as not existing,
// whatever its cause.
bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Creates missing parent folders too, and needs a full path. An existing folder counts as success,
// so a command can be repeated over an earlier run.
bool MakeFolders(const std::string& path) {
    const int result = SHCreateDirectoryExA(nullptr, path.c_str(), nullptr);
    return result == ERROR_SUCCESS || result == ERROR_ALREADY_EXISTS;
}

// CREATE_ALWAYS empties an existing file first, so no tail of older, longer content remains. The
// parent folder must already exist, which is why callers run MakeFolders before this.
bool WriteBytes(const std::string& path, const void* bytes, size_t size) {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, bytes, static_cast<DWORD>(size), &written, nullptr);
    CloseHandle(file);
    // A short write is a failure too, even when WriteFile itself reports success.
    return ok && written == size;
}

// A file that cannot be opened gives the same empty string as an empty file; a caller that needs
// the difference has to test for existence itself, as PrintUserFile does.
std::string ReadBytes(const std::string& path) {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    std::string content;
    char buffer[4096];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with zero bytes, so the count, not the return
    // value, normally ends the loop.
    while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        content.append(buffer, got);
    }
    CloseHandle(file);
    return content;
}

// Appends the lowest size bytes of value, lowest first: 1128 (0x468) with size 4 becomes 68 04 00
// 00. The size must not exceed 4, because unsigned long has 32 bits on Windows and a shift by 32
// would be undefined.
void PutLittleEndian(std::vector<unsigned char>& bytes, unsigned long value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// A 16x16 32-bit icon file: a teal square with a white "V", an opaque mask.
std::vector<unsigned char> LogoIconBytes() {
    constexpr int kSide = 16;
    constexpr unsigned long kPixelBytes = kSide * kSide * 4;
    constexpr unsigned long kMaskBytes = kSide * 4;  // 16 mask bits padded to 32 per row
    // 40 header bytes + 1024 pixel bytes + 64 mask bytes = 1128. The directory entry states this
    // size, so it has to change along with anything appended after the directory.
    constexpr unsigned long kImageBytes = 40 + kPixelBytes + kMaskBytes;
    std::vector<unsigned char> bytes;
    PutLittleEndian(bytes, 0, 2);  // reserved
    PutLittleEndian(bytes, 1, 2);  // icon
    PutLittleEndian(bytes, 1, 2);  // one image
    // Width and height take one byte each in the directory entry, so a side of 256 or more would
    // not fit as a plain number.
    bytes.push_back(kSide);
    bytes.push_back(kSide);
    bytes.push_back(0);            // no palette
    bytes.push_back(0);
    PutLittleEndian(bytes, 1, 2);  // planes
    PutLittleEndian(bytes, 32, 2); // bits per pixel
    PutLittleEndian(bytes, kImageBytes, 4);
    // Offset of the image data: the 6-byte file header plus one 16-byte directory entry, 22 in
    // all. A second image would add another entry and move this offset.
    PutLittleEndian(bytes, 6 + 16, 4);
    // BITMAPINFOHEADER; the height counts the colour rows and the mask rows.
    PutLittleEndian(bytes, 40, 4);
    PutLittleEndian(bytes, kSide, 4);
    // 2 * 16 = 32 rows: 16 of colour followed by 16 of mask.
    PutLittleEndian(bytes, 2 * kSide, 4);
    PutLittleEndian(bytes, 1, 2);
    PutLittleEndian(bytes, 32, 2);
    PutLittleEndian(bytes, BI_RGB, 4);
    PutLittleEndian(bytes, kPixelBytes + kMaskBytes, 4);
    // The last four header fields, both resolutions and both palette counts, stay zero because a
    // 32-bit image has no palette.
    for (int i = 0; i < 4; ++i) PutLittleEndian(bytes, 0, 4);
    // Rows bottom-up, pixels as blue, green, red, alpha.
    for (int row = kSide - 1; row >= 0; --row) {
        for (int column = 0; column < kSide; ++column) {
            const int left = 3 + row / 2;
            const int right = 12 - row / 2;
            const bool stroke = row >= 3 && row <= 13 && (column == left || column == right);
            // The constants read as alpha, red, green, blue from the high byte down. Written
            // lowest byte first, 0xFF2A8C8C becomes 8C 8C 2A FF, the blue, green, red, alpha order
            // the file needs.
            const unsigned long colour = stroke ? 0xFFFFFFFFul : 0xFF2A8C8Cul;
            PutLittleEndian(bytes, colour, 4);
        }
    }
    // A clear mask bit means the colour pixel is drawn, so 64 zero bytes leave the whole square
    // visible.
    for (unsigned long i = 0; i < kMaskBytes; ++i) bytes.push_back(0);
    return bytes;
}

// FALSE allows an existing target to be overwritten, so installing again replaces the earlier
// copy. The target's folder must exist already.
bool CopyInto(const std::string& source, const std::string& target) {
    if (CopyFileA(source.c_str(), target.c_str(), FALSE)) return true;
    std::fprintf(stderr, "cannot copy %s to %s (error %lu)\n", source.c_str(), target.c_str(),
                 GetLastError());
    return false;
}

// Extra files of a larger install: data\NNNN\fNNNNN.bin, 50 per folder, 2 KB each.
bool AddExtraFiles(const std::string& baseFolder, int count) {
    // One buffer, the alphabet repeated (index 26 is 'a' again), is filled once and written to
    // each file, so the content is the same on each run.
    std::vector<char> content(kExtraFileBytes);
    for (int i = 0; i < kExtraFileBytes; ++i) content[i] = static_cast<char>('a' + i % 26);
    std::string folder;
    for (int i = 0; i < count; ++i) {
        char name[64];
        // A new folder starts at each multiple of 50 and stays current for the files after it.
        // File 120, for example, goes into data\0002, created when i was 100, as f00120.bin.
        if (i % kFilesPerFolder == 0) {
            std::snprintf(name, sizeof(name), "\\data\\%04d", i / kFilesPerFolder);
            folder = baseFolder + name;
            if (!MakeFolders(folder)) {
                std::fprintf(stderr, "cannot create %s\n", folder.c_str());
                return false;
            }
        }
        // The name buffer is reused here; the folder part was already copied into folder, which
        // outlives the loop pass.
        std::snprintf(name, sizeof(name), "\\f%05d.bin", i);
        if (!WriteBytes(folder + name, content.data(), content.size())) {
            std::fprintf(stderr, "cannot write %s%s\n", folder.c_str(), name);
            return false;
        }
    }
    return true;
}

// Options are parsed completely before anything is written, so a usage error leaves the disk
// untouched. After that the first failed step returns 1 and what was already copied stays in
// place.
int Install(const std::vector<std::string>& options) {
    std::string client = ProgramFolder() + "\\VantorelClient.exe";
    std::string uninstaller = ProgramFolder() + "\\uninstall.exe";
    int extraFiles = 0;
    bool older = true;
    for (size_t i = 0; i < options.size(); ++i) {
        const bool hasValue = i + 1 < options.size();
        // A value is consumed by advancing i inside the branch. An option that is last on the line
        // has no value, fails hasValue and ends up in the unknown-option branch. Text that is not
        // a number gives 0, which means no extra files.
        if (options[i] == "--files" && hasValue) extraFiles = std::atoi(options[++i].c_str());
        else if (options[i] == "--client" && hasValue) client = options[++i];
        else if (options[i] == "--uninstaller" && hasValue) uninstaller = options[++i];
        else if (options[i] == "--no-older") older = false;
        else {
            std::fprintf(stderr, "unknown install option %s\n", options[i].c_str());
            return 2;
        }
    }

    const std::string baseFolder = BaseInstallFolder();
    // An empty path means the installer class supplied no folder; it is caught here, before file
    // names are appended to it.
    if (baseFolder.empty() || !MakeFolders(baseFolder)) {
        std::fprintf(stderr, "cannot create the base install folder '%s'\n", baseFolder.c_str());
        return 1;
    }
    if (!CopyInto(client, baseFolder + "\\VantorelClient.exe")) return 1;
    if (!CopyInto(uninstaller, baseFolder + "\\uninstall.exe")) return 1;
    const std::vector<unsigned char> icon = LogoIconBytes();
    const std::string iconPath = baseFolder + "\\logo.ico";
    if (!WriteBytes(iconPath, icon.data(), icon.size())) {
        std::fprintf(stderr, "cannot write %s\n", iconPath.c_str());
        return 1;
    }
    // Loading the icon from disk proves that the generated bytes form a file Windows accepts. The
    // image is not used further, and since it was loaded without LR_SHARED it has to be destroyed
    // here.
    const HANDLE loaded = LoadImageA(nullptr, iconPath.c_str(), IMAGE_ICON, 0, 0,
                                     LR_LOADFROMFILE | LR_DEFAULTSIZE);
    if (!loaded) {
        std::fprintf(stderr, "Windows cannot load %s as an icon\n", iconPath.c_str());
        return 1;
    }
    DestroyIcon(static_cast<HICON>(loaded));
    if (extraFiles > 0 && !AddExtraFiles(baseFolder, extraFiles)) return 1;
    if (older) {
        const std::string olderFolder = RootInstallFolder() + "\\" + kOlderFolderName;
        // A short text stands in for the older program, enough for a file to exist in that folder.
        // The size passed below is sizeof minus 1, which leaves out the terminating null.
        const char leftover[] = "left by an older client generation\r\n";
        if (!MakeFolders(olderFolder) ||
            !WriteBytes(olderFolder + "\\VantorelClient.exe", leftover, sizeof(leftover) - 1)) {
            std::fprintf(stderr, "cannot create %s\n", olderFolder.c_str());
            return 1;
        }
    }

    // Runs last, so a failed copy or icon check returns before links and registry entries are made
    // that would point to an incomplete install.
    ClientInstaller installer;
    if (installer.OSPostInstallTasks() != kInstallerSuccess) {
        std::fprintf(stderr, "OSPostInstallTasks failed\n");
        return 1;
    }
    std::printf("installed into %s (%d extra files%s)\n", baseFolder.c_str(), extraFiles,
                older ? ", with an older generation's folder" : "");
    return 0;
}

// Writes both files anew on each run, which also resets a file that the state command reported as
// changed.
int WriteUserData() {
    const auto files = UserDataFiles();
    // make_pair turns the two text arrays into plain pointers. Without that, their different
    // lengths would give the pairs different types and the list would not compile.
    for (const auto& entry : {std::make_pair(files.first, kUserDocumentText),
                              std::make_pair(files.second, kUserSettingsText)}) {
        // Drops the file name, since MakeFolders would otherwise create a folder with the file's
        // own name.
        const std::string folder = entry.first.substr(0, entry.first.find_last_of('\\'));
        if (!MakeFolders(folder) ||
            !WriteBytes(entry.first, entry.second, std::char_traits<char>::length(entry.second))) {
            std::fprintf(stderr, "cannot write %s\n", entry.first.c_str());
            return 1;
        }
        std::printf("wrote %s\n", entry.first.c_str());
    }
    return 0;
}

// Prepares one argument for a Windows command line, which is a single string. Plain words pass
// unchanged; a "b" becomes "a \"b\"", and an empty argument becomes a pair of quotes so that it is
// not lost between its neighbours.
std::string QuoteArgument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string quoted = "\"";
    for (char character : argument) {
        if (character == '"') quoted += '\\';
        quoted += character;
    }
    return quoted + "\"";
}

// Starts a program; the process handle is returned, or null with the error printed.
HANDLE StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& workingFolder) {
    // The application name passed to CreateProcessA is null, so Windows takes the program from the
    // first word of this line. A path with spaces therefore has to be quoted.
    std::string commandLine = QuoteArgument(program);
    for (const std::string& argument : arguments) commandLine += " " + QuoteArgument(argument);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION created = {};
    // The command line must be a writable buffer, hence the address of the first character and not
    // c_str(). An empty working folder turns into null, and the new process then inherits this
    // program's current folder.
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                        workingFolder.empty() ? nullptr : workingFolder.c_str(), &startup,
                        &created)) {
        std::fprintf(stderr, "cannot start %s (error %lu)\n", program.c_str(), GetLastError());
        return nullptr;
    }
    // Only the process handle goes back to the caller, who must close it; the thread handle is not
    // needed and would leak if left open.
    CloseHandle(created.hThread);
    return created.hProcess;
}

// Starts the copy in the base install folder with that folder as its working directory, so Install
// must have run before.
int StartClient(const std::vector<std::string>& options) {
    const std::string baseFolder = BaseInstallFolder();
    const HANDLE process = StartProgram(baseFolder + "\\VantorelClient.exe", options, baseFolder);
    if (!process) return 1;
    // Returns 0 once the client has finished starting and waits for input, and another value on a
    // timeout after 10 seconds or on failure. In those cases the command reports an error, but the
    // client process is not ended.
    const DWORD idle = WaitForInputIdle(process, 10000);
    // The id has to be read while the handle is still open.
    const DWORD id = GetProcessId(process);
    CloseHandle(process);
    if (idle != 0) {
        std::fprintf(stderr, "the client did not become ready\n");
        return 1;
    }
    std::printf("client running, process id %lu\n", id);
    return 0;
}

// Asks only for read access and looks under the current user's hive. Any failure to open the key
// is reported as absent.
bool KeyExists(const char* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

void PrintItem(const char* id, const char* state, const std::string& detail) {
    std::printf("%s|%s|%s\n", id, state, detail.c_str());
}

void PrintPath(const char* id, const std::string& path) {
    PrintItem(id, Exists(path) ? "present" : "absent", path);
}

// Existence is tested first, because ReadBytes alone cannot tell a missing file from an empty one.
// A file that exists but cannot be opened is therefore shown as changed.
void PrintUserFile(const char* id, const std::string& path, const char* expected) {
    const char* state = !Exists(path) ? "absent" : ReadBytes(path) == expected ? "intact" : "changed";
    PrintItem(id, state, path);
}

// The copy in the newest of the folders the first runs made under the temp folder; the
// pattern itself when there is none.
std::string NewestCopyPath() {
    // The fallback path keeps its asterisk, which no real file name can contain, so PrintPath
    // reports it as absent.
    std::string newest = TempFolder() + "tav_cli_uninstall-*\\tav_cli_uninstall.exe";
    FILETIME newestTime = {};
    WIN32_FIND_DATAA entry;
    const HANDLE search = FindFirstFileA((TempFolder() + "tav_cli_uninstall-*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return newest;
    do {
        // Plain files that match the pattern are skipped. The best time starts at zero, so the
        // first folder with a real creation time replaces the fallback, and of two equal times the
        // one found first stays.
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            CompareFileTime(&entry.ftCreationTime, &newestTime) > 0) {
            newestTime = entry.ftCreationTime;
            // The search yields bare names, so the temp folder is put in front again. Whether the
            // program is really inside the folder is left to PrintPath.
            newest = TempFolder() + entry.cFileName + "\\tav_cli_uninstall.exe";
        }
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    return newest;
}

// Only reads and prints, and returns 0 whatever is present or absent; a script has to judge the
// lines, not the exit code.
int PrintState() {
    const std::string root = RootInstallFolder();
    PrintPath("base_folder", BaseInstallFolder());
    PrintPath("older_folder", root + "\\" + kOlderFolderName);
    PrintPath("desktop_link", SpecialFolder(CSIDL_DESKTOPDIRECTORY) + kLinkFileName);
    PrintPath("menu_link", SpecialFolder(CSIDL_PROGRAMS) + kLinkFileName);
    PrintItem("uninstall_entry", KeyExists(kUninstallEntry) ? "present" : "absent",
              std::string("HKCU\\") + kUninstallEntry);
    PrintItem("uri_scheme", KeyExists(kUriSchemeKey) ? "present" : "absent",
              std::string("HKCU\\") + kUriSchemeKey);
    tavrene::ProcessControl processes;
    // An id of 0 is read as no such process, so the variable starts at 0 and the call's result is
    // not needed.
    uint32_t clientId = 0;
    processes.FindProcessByName(kClientName, &clientId);
    PrintItem("client_process", clientId ? "present" : "absent",
              clientId ? "VantorelClient.exe, process id " + std::to_string(clientId)
                       : "VantorelClient.exe");
    PrintPath("temp_copy", NewestCopyPath());
    const std::string crashLog = SpecialFolder(CSIDL_COMMON_APPDATA) + "\\Tavrene\\CrashLog.txt";
    PrintPath("crash_log", crashLog);
    const auto files = UserDataFiles();
    PrintUserFile("user_document", files.first, kUserDocumentText);
    PrintUserFile("user_settings", files.second, kUserSettingsText);
    return 0;
}

// Polls by name every 50 ms. The lookup comes before the deadline test, so a timeout of 0 still
// makes one check, and a process found gone on the last pass counts as success even if the time is
// up.
int WaitExit(const std::string& name, DWORD timeoutMs) {
    tavrene::ProcessControl processes;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        // Declared inside the loop so that an id found in an earlier pass cannot be mistaken for a
        // current one.
        uint32_t id = 0;
        processes.FindProcessByName(name, &id);
        const ULONGLONG waited = GetTickCount64() - start;
        if (id == 0) {
            std::printf("%s is not running (waited %llu ms)\n", name.c_str(), waited);
            return 0;
        }
        if (waited >= timeoutMs) {
            std::printf("%s is still running after %llu ms\n", name.c_str(), waited);
            return 3;
        }
        Sleep(50);
    }
}

// The clock starts before StartProgram, so the cost of creating the process is part of the result.
// Only the started process is waited for, without a time limit, not processes it starts itself.
int RunTimed(const std::string& program, const std::vector<std::string>& arguments) {
    LARGE_INTEGER frequency;
    LARGE_INTEGER start;
    LARGE_INTEGER end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    const HANDLE process = StartProgram(program, arguments, std::string());
    if (!process) return 1;
    WaitForSingleObject(process, INFINITE);
    QueryPerformanceCounter(&end);
    DWORD exitCode = 0;
    // Valid as the final code only after the wait above; a running process would report
    // STILL_ACTIVE.
    GetExitCodeProcess(process, &exitCode);
    CloseHandle(process);
    // Ticks divided by ticks per second, scaled to milliseconds: 25,000,000 ticks at 10,000,000
    // per second give 2500.0.
    const double ms = 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) /
                      static_cast<double>(frequency.QuadPart);
    std::printf("wall_ms=%.1f exit_code=%lu\n", ms, exitCode);
    // The program's own exit code is printed but not passed on, so a failing program still gives 0
    // here.
    return 0;
}

}  // namespace

int main(int argumentCount, char** argumentValues) {
    std::vector<std::string> arguments(argumentValues + 1, argumentValues + argumentCount);
    std::string command = "install";
    // With no arguments, or when the first one starts with two dashes, the command stays install
    // and nothing is removed from the list: --files 100 alone installs with 100 extra files.
    if (!arguments.empty() && arguments[0].compare(0, 2, "--") != 0) {
        command = arguments[0];
        arguments.erase(arguments.begin());
    }
    if (command == "install") return Install(arguments);
    // Commands without arguments insist on an empty list, so a stray word leads to the usage text
    // instead of being ignored.
    if (command == "user-data" && arguments.empty()) return WriteUserData();
    if (command == "start-client") return StartClient(arguments);
    if (command == "state" && arguments.empty()) return PrintState();
    if (command == "wait-exit" && arguments.size() == 2) {
        // Text that is not a number becomes 0, which makes WaitExit check once and return.
        return WaitExit(arguments[0], static_cast<DWORD>(std::strtoul(arguments[1].c_str(), nullptr, 10)));
    }
    if (command == "run-timed" && !arguments.empty()) {
        // Copied before the erase, which shifts the remaining arguments down into its place.
        const std::string program = arguments[0];
        arguments.erase(arguments.begin());
        return RunTimed(program, arguments);
    }
    std::fprintf(stderr,
                 "usage: demo_setup [install] [--files N] [--client PATH] [--uninstaller PATH] "
                 "[--no-older]\n"
                 "       demo_setup user-data | state | start-client [OPTIONS...]\n"
                 "       demo_setup wait-exit NAME MS | run-timed PROGRAM [ARGS...]\n");
    return 2;
}
