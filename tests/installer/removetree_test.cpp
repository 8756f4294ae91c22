// The link-safe recursive folder removal and its retry allowance, against the real file
// system.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include "folders/emptyfolder.h"
#include "folders/removetree.h"
#include "testsupport.h"

namespace {

void WriteTestFile(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(testsupport::MakeFolders(path.substr(0, path.find_last_of('\\')))) << path;
    ASSERT_TRUE(testsupport::WriteFileBytes(path, bytes)) << path;
}

std::string Utf8(const std::wstring& wide) {
    std::string text(wide.size() * 4, '\0');
    text.resize(WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &text[0],
                                    static_cast<int>(text.size()), nullptr, nullptr));
    return text;
}

bool WideExists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool WriteWide(const std::wstring& path, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, "data", 4, &written, nullptr);
    CloseHandle(file);
    return ok != 0;
}

// A tree with nested, empty and non-ASCII folders and hidden and system files, beside a
// sibling whose name starts like it.
std::wstring LayOutTree(const std::wstring& parent) {
    const std::wstring top = parent + L"\\Donn\u00e9es \u00e9t\u00e9";
    for (const std::wstring& folder : {top, top + L"\\a", top + L"\\a\\b", top + L"\\a\\b\\c",
                                       top + L"\\empty", top + L"\\\u65e5\u672c"}) {
        CreateDirectoryW(folder.c_str(), nullptr);
    }
    WriteWide(top + L"\\plain.txt");
    WriteWide(top + L"\\a\\b\\c\\deep.bin");
    WriteWide(top + L"\\a\\hidden.dat", FILE_ATTRIBUTE_HIDDEN);
    WriteWide(top + L"\\a\\b\\system.dat", FILE_ATTRIBUTE_SYSTEM);
    WriteWide(top + L"\\\u65e5\u672c\\\u6587\u4ef6.txt");
    for (int i = 0; i < 200; ++i) WriteWide(top + L"\\a\\many" + std::to_wstring(i) + L".txt");
    CreateDirectoryW((top + L"2").c_str(), nullptr);
    WriteWide(top + L"2\\sibling.txt");
    return top;
}

TEST(RemoveTree, RemovesTheWholeTreeAndNothingBesideIt) {
    const std::string scratch = testsupport::NewScratchFolder("removetree");
    const std::wstring parent(scratch.begin(), scratch.end());
    for (const std::wstring& suffix : {std::wstring(), std::wstring(L"\\")}) {
        SCOPED_TRACE(suffix.empty() ? "plain path" : "trailing backslash");
        const std::wstring top = LayOutTree(parent);
        ASSERT_TRUE(WideExists(top + L"\\a\\b\\c\\deep.bin"));
        EXPECT_NO_THROW(RemoveTree(Utf8(top + suffix)));
        EXPECT_FALSE(WideExists(top));
        EXPECT_TRUE(WideExists(top + L"2\\sibling.txt"));
        EXPECT_TRUE(WideExists(parent));
    }
    const std::wstring file = parent + L"\\lone.txt";
    ASSERT_TRUE(WriteWide(file));
    EXPECT_NO_THROW(RemoveTree(Utf8(file)));
    EXPECT_FALSE(WideExists(file));
    testsupport::RemoveIfPresent(scratch);
}

// What RemoveTree threw, or "" when it removed the tree.
std::string RemovalError(const std::string& path, unsigned threads = 0,
                         const std::string& lastFileName = std::string(), RetryBudget* retries = nullptr) {
    try {
        RemoveTree(path, threads, lastFileName, retries);
        return std::string();
    } catch (const std::exception& error) {
        return error.what();
    }
}

// Windows opens no plain path of 260 characters or more, so the removal works on the "\\?\"
// form of its folder: a tree deeper than that is removed, given as a plain, a relative or an
// already long path, and its errors name entries in that form.
TEST(RemoveTree, TreesDeeperThanThePlainPathLimitAreRemovedThroughTheLongForm) {
    const std::string scratch = testsupport::NewScratchFolder("removetree");
    const std::wstring parent(scratch.begin(), scratch.end());
    const std::wstring longParent = L"\\\\?\\" + parent;
    const std::wstring level(60, L'l');
    const auto layOut = [&]() {
        std::wstring folder = longParent + L"\\deep";
        CreateDirectoryW(folder.c_str(), nullptr);
        for (int depth = 0; depth < 6; ++depth) {
            folder += L"\\" + level + std::to_wstring(depth);
            CreateDirectoryW(folder.c_str(), nullptr);
            WriteWide(folder + L"\\file.txt");
        }
        EXPECT_GT(folder.size(), 400u);
        return folder;
    };
    char previousFolder[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, previousFolder);
    SetCurrentDirectoryA(scratch.c_str());
    for (const std::string& given :
         {scratch + "\\deep", std::string("deep"), std::string(".\\deep\\"),
          Utf8(longParent + L"\\deep")}) {
        SCOPED_TRACE(given);
        const std::wstring deepest = layOut();
        ASSERT_TRUE(WideExists(deepest + L"\\file.txt"));
        EXPECT_EQ(RemovalError(given), "");
        EXPECT_FALSE(WideExists(longParent + L"\\deep"));
        EXPECT_TRUE(WideExists(parent));
    }

    // A file in use at the bottom: the error names it in the long form.
    const std::wstring deepest = layOut();
    const HANDLE held = CreateFileW((deepest + L"\\file.txt").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    try {
        RemoveTree("deep", 1);
        ADD_FAILURE() << "no error";
    } catch (const RemoveTreeError& error) {
        EXPECT_EQ(error.Win32Error(), static_cast<unsigned long>(ERROR_SHARING_VIOLATION))
            << error.what();
        EXPECT_NE(std::string(error.what()).find(": \\\\?\\" + Utf8(parent) + "\\deep\\"),
                  std::string::npos)
            << error.what();
    }
    CloseHandle(held);
    EXPECT_EQ(RemovalError("deep"), "");
    SetCurrentDirectoryA(previousFolder);
    testsupport::RemoveIfPresent(scratch);
}

// The entries directly in a folder (long form), "." and ".." left out.
std::vector<std::wstring> FolderNames(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

// A chain of 40 folders with a file at every level (read-only at the 30th), the installed
// uninstaller beside the chain's top, and a sibling of the tree; returns the chain's folders,
// from the first level down.
std::vector<std::wstring> LayOutChain(const std::wstring& top) {
    std::vector<std::wstring> levels;
    CreateDirectoryW(top.c_str(), nullptr);
    WriteWide(top + L"\\uninstall.exe");
    std::wstring folder = top;
    for (int level = 1; level <= 40; ++level) {
        folder += L"\\d";
        CreateDirectoryW(folder.c_str(), nullptr);
        WriteWide(folder + L"\\f" + std::to_wstring(level) + L".txt",
                  level == 30 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
        levels.push_back(folder);
    }
    return levels;
}

// Under Wine every open costs the depth of the whole path, so the removal moves deep folders up
// into the top folder as it goes: a chain is removed whole, the uninstaller last, and an entry
// held deep down stops it with an error naming where that entry is, with nothing outside the
// top folder touched, and a second removal ends it once the entry is let go; a move the system
// refuses leaves the folder where it is.
TEST(RemoveTree, DeepChainsAreRemovedWholeAndAHoldDeepDownLeavesThemRemovable) {
    const std::string scratch = testsupport::NewScratchFolder("removetree");
    const std::wstring parent = L"\\\\?\\" + std::wstring(scratch.begin(), scratch.end());
    const std::wstring top = parent + L"\\chain";
    ASSERT_TRUE(WriteWide(parent + L"\\sibling.txt"));
    struct Case {
        int heldLevel;       // 0: nothing held; -1: nothing held, a name a move would take is taken
        bool heldIsFolder;   // the level's folder, else its file
    };
    for (const Case& c : {Case{0, false}, Case{-1, false}, Case{35, false}, Case{16, true}, Case{33, true}}) {
        SCOPED_TRACE("held at level " + std::to_string(c.heldLevel) + (c.heldIsFolder ? ", folder" : ", file"));
        const std::vector<std::wstring> levels = LayOutChain(top);
        ASSERT_TRUE(WideExists(levels.back() + L"\\f40.txt"));
        if (c.heldLevel == 0) {
            EXPECT_EQ(RemovalError(Utf8(top), 0, "uninstall.exe"), "");
            EXPECT_FALSE(WideExists(top));
            EXPECT_EQ(FolderNames(parent), std::vector<std::wstring>{L"sibling.txt"});
            continue;
        }
        if (c.heldLevel < 0) {
            // The name a move of the 16th level would take is already taken: that folder stays
            // where it is and the removal goes on through it.
            const HANDLE level16 = CreateFileW(levels[15].c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ |
                                               FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            ASSERT_NE(level16, INVALID_HANDLE_VALUE);
            BY_HANDLE_FILE_INFORMATION information = {};
            ASSERT_TRUE(GetFileInformationByHandle(level16, &information));
            CloseHandle(level16);
            const unsigned long long id =
                (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
            std::wstring taken = L"~removing-";
            for (int shift = 60; shift >= 0; shift -= 4) taken += L"0123456789abcdef"[(id >> shift) & 0xF];
            ASSERT_TRUE(WriteWide(top + L"\\" + taken));
            // Kept as the last file: a move that replaced it would have taken it away.
            EXPECT_NO_THROW(RemoveTree(Utf8(top), 0, Utf8(taken), nullptr, true));
            EXPECT_EQ(FolderNames(top), std::vector<std::wstring>{taken});
            EXPECT_EQ(GetFileAttributesW((top + L"\\" + taken).c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
            EXPECT_EQ(RemovalError(Utf8(top)), "");
            EXPECT_EQ(FolderNames(parent), std::vector<std::wstring>{L"sibling.txt"});
            continue;
        }
        const std::wstring folder = levels[c.heldLevel - 1];
        const std::wstring held =
            c.heldIsFolder ? folder : folder + L"\\f" + std::to_wstring(c.heldLevel) + L".txt";
        const HANDLE entry = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(entry, INVALID_HANDLE_VALUE);
        std::wstring heldTail = c.heldIsFolder ? L"\\d" : L"\\d\\f" + std::to_wstring(c.heldLevel) + L".txt";
        try {
            RemoveTree(Utf8(top), 0, "uninstall.exe");
            ADD_FAILURE() << "no error";
        } catch (const RemoveTreeError& error) {
            EXPECT_EQ(error.Win32Error(), static_cast<unsigned long>(ERROR_SHARING_VIOLATION)) << error.what();
            // Wherever the held entry now is, it is inside the top folder under its own name.
            const std::string path = error.Path();
            EXPECT_EQ(path.rfind(Utf8(top) + "\\", 0), 0u) << path;
            const std::string tail = Utf8(heldTail);
            EXPECT_TRUE(path.size() > tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
                << path;
            std::wstring widePath(path.begin(), path.end());
            EXPECT_TRUE(WideExists(widePath)) << path;
        }
        EXPECT_TRUE(WideExists(top + L"\\uninstall.exe")) << "the file named last stays";
        EXPECT_EQ(FolderNames(parent), (std::vector<std::wstring>{L"chain", L"sibling.txt"}));
        CloseHandle(entry);
        EXPECT_EQ(RemovalError(Utf8(top), 0, "uninstall.exe"), "") << "removable once the entry is let go";
        EXPECT_FALSE(WideExists(top));
    }
    EXPECT_TRUE(WideExists(parent + L"\\sibling.txt"));
    testsupport::RemoveIfPresent(scratch);
}

// Every entry under folder (long form) by its path relative to it: its directory and read-only
// attributes and, for a file, its bytes.
void Snapshot(const std::wstring& folder, const std::wstring& relative, std::map<std::wstring, std::string>& entries) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring key = relative + L"\\" + name;
        const DWORD kept = found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            entries[key] = std::to_string(kept);
            Snapshot(folder + L"\\" + name, key, entries);
        } else {
            entries[key] = std::to_string(kept) + " " + testsupport::ReadFileBytes(Utf8(folder + L"\\" + name));
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}
std::map<std::wstring, std::string> Snapshot(const std::wstring& folder) {
    std::map<std::wstring, std::string> entries;
    Snapshot(folder, L"", entries);
    return entries;
}

bool MovedFoldersIn(const std::wstring& folder) {
    const std::vector<std::wstring> names = FolderNames(folder);
    return std::any_of(names.begin(), names.end(),
                       [](const std::wstring& name) { return name.rfind(L"~removing-", 0) == 0; });
}

// Nothing is deleted before Delete: a tree taken and let go, or one whose take fails (a file
// held, within the allowance of holds or past it; a DLL loaded here, whose delete mark is what
// refuses), is left exactly as it was: every name, attribute (the read-only file's included,
// which the legacy mark clears) and byte, with the folders that were moved up under Wine moved
// back; a failure names the entry where it was before any move. Past the allowance the rest is
// checked only, and the removal still takes everything.
TEST(TakenTree, NothingIsDeletedBeforeDeleteAndATreeLetGoIsLeftAsItWas) {
    const std::string scratch = testsupport::NewScratchFolder("takentree");
    const std::wstring parent = L"\\\\?\\" + std::wstring(scratch.begin(), scratch.end());
    const std::wstring top = parent + L"\\chain";
    ASSERT_TRUE(WriteWide(parent + L"\\sibling.txt"));
    const std::vector<std::wstring> levels = LayOutChain(top);
    ASSERT_TRUE(CopyFileA(testsupport::TestProgramPath("marker.dll").c_str(),
                          Utf8(levels[0] + L"\\renderer.dll").c_str(), TRUE));
    const std::map<std::wstring, std::string> before = Snapshot(top);
    ASSERT_EQ(before.size(), 82u);  // 40 folders, 40 files, the uninstaller, the DLL

    {
        SCOPED_TRACE("taken, then let go");
        std::unique_ptr<TakenTree> tree = std::make_unique<TakenTree>(Utf8(top), 0, "uninstall.exe");
        EXPECT_EQ(tree->HeldEntries(), 41u);
        EXPECT_EQ(tree->CheckedEntries(), 0u);
        // The top folder, held with no sharing, cannot be listed meanwhile; the moved folder is
        // no longer where it was.
        if (testsupport::RunningUnderWine()) {
            EXPECT_FALSE(WideExists(levels[15])) << "the 16th level was not moved up";
        }
        EXPECT_TRUE(WideExists(levels[14]));
        tree.reset();
        EXPECT_TRUE(Snapshot(top) == before);
        EXPECT_FALSE(MovedFoldersIn(top));
    }
    {
        SCOPED_TRACE("past the allowance of holds");
        HoldAllowance holds(10);
        std::unique_ptr<TakenTree> tree =
            std::make_unique<TakenTree>(Utf8(top), 0, "uninstall.exe", nullptr, false, &holds);
        EXPECT_EQ(tree->HeldEntries(), 10u);
        EXPECT_EQ(tree->CheckedEntries(), 31u);
        EXPECT_EQ(holds.Peak(), 10u);
        tree.reset();
        EXPECT_TRUE(Snapshot(top) == before);
    }
    struct Case {
        const char* what;
        size_t holds;
        int heldLevel;  // 0: the DLL, loaded here
    };
    for (const Case& c : {Case{"a file held deep down", kMostEntriesHeld, 35}, Case{"a file held past the allowance", 10, 35},
                          Case{"a file held above the moves", kMostEntriesHeld, 3}, Case{"a DLL loaded here", kMostEntriesHeld, 0}}) {
        SCOPED_TRACE(c.what);
        const std::wstring held = c.heldLevel == 0 ? levels[0] + L"\\renderer.dll"
                                                   : levels[c.heldLevel - 1] + L"\\f" + std::to_wstring(c.heldLevel) + L".txt";
        HANDLE file = INVALID_HANDLE_VALUE;
        HMODULE module = nullptr;
        if (c.heldLevel == 0) {
            module = LoadLibraryExW(held.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            ASSERT_NE(module, nullptr) << GetLastError();
        } else {
            file = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
        }
        HoldAllowance holds(c.holds);
        RetryBudget retries(300);
        try {
            TakenTree tree(Utf8(top), 0, "uninstall.exe", &retries, false, &holds);
            ADD_FAILURE() << "taken";
        } catch (const RemoveTreeError& error) {
            EXPECT_EQ(error.Win32Error(), c.heldLevel == 0 ? static_cast<unsigned long>(ERROR_ACCESS_DENIED)
                                                           : static_cast<unsigned long>(ERROR_SHARING_VIOLATION))
                << error.what();
            EXPECT_EQ(error.Path(), Utf8(held)) << error.what();
        }
        EXPECT_TRUE(Snapshot(top) == before);
        EXPECT_FALSE(MovedFoldersIn(top));
        if (module != nullptr) FreeLibrary(module);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
    {
        SCOPED_TRACE("past the allowance, deleted");
        HoldAllowance holds(10);
        TakenTree tree(Utf8(top), 0, "uninstall.exe", nullptr, false, &holds);
        tree.Delete();
        EXPECT_FALSE(WideExists(top));
        EXPECT_EQ(FolderNames(parent), std::vector<std::wstring>{L"sibling.txt"});
    }
    testsupport::RemoveIfPresent(scratch);
}

// The marks of files held are checked alongside the take, by a thread of their own once enough
// wait: a DLL loaded here among hundreds of files, held or past the allowance of holds, fails
// the take with every entry as it was, and the tree is removed once the DLL is let go.
TEST(TakenTree, AMappedFileAmongManyFailsTheTakeWithEverythingAsItWas) {
    const std::string scratch = testsupport::NewScratchFolder("takentree-many");
    const std::wstring top = L"\\\\?\\" + std::wstring(scratch.begin(), scratch.end()) + L"\\client";
    for (const wchar_t* folder : {L"", L"\\a", L"\\b", L"\\c"}) ASSERT_TRUE(CreateDirectoryW((top + folder).c_str(), nullptr));
    for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(WriteWide(top + (i % 2 ? L"\\a\\f" : L"\\c\\f") + std::to_wstring(i) + L".txt"));
    }
    const std::wstring dll = top + L"\\b\\renderer.dll";
    ASSERT_TRUE(CopyFileA(testsupport::TestProgramPath("marker.dll").c_str(), Utf8(dll).c_str(), TRUE));
    const std::map<std::wstring, std::string> before = Snapshot(top);
    ASSERT_EQ(before.size(), 404u);
    HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module, nullptr) << GetLastError();
    for (size_t most : {kMostEntriesHeld, size_t{100}}) {
        SCOPED_TRACE("holds: " + std::to_string(most));
        HoldAllowance holds(most);
        RetryBudget retries(200);
        try {
            TakenTree tree(Utf8(top), 0, std::string(), &retries, false, &holds);
            ADD_FAILURE() << "taken";
        } catch (const RemoveTreeError& error) {
            EXPECT_EQ(error.Win32Error(), static_cast<unsigned long>(ERROR_ACCESS_DENIED)) << error.what();
            EXPECT_EQ(error.Path(), Utf8(dll)) << error.what();
        }
        EXPECT_TRUE(Snapshot(top) == before);
    }
    FreeLibrary(module);
    RemoveTree(Utf8(top));
    EXPECT_FALSE(WideExists(top));
    testsupport::RemoveIfPresent(scratch);
}

// Names that Win32 paths would cut or read as devices, made through "\\?\" paths as archive
// tools and programs on Wine's Unix side leave them: files and folders ending in dots, spaces
// or both, with a leading space, named like devices, nested in folders so named, one a second
// name of a file elsewhere in the tree. Under Wine their final paths come back with those
// dots and spaces cut; each is still the entry itself: taken and let go as found, then removed
// whole, with nothing beside the tree touched.
TEST(RemoveTree, NamesEndingInDotsOrSpacesAreTakenAndRemovedLikeAnyOther) {
    const std::string scratch = testsupport::NewScratchFolder("removetree-odd-names");
    const std::wstring parent = L"\\\\?\\" + std::wstring(scratch.begin(), scratch.end());
    const std::wstring top = parent + L"\\client";
    const std::vector<std::wstring> folders = {L"", L"\\d.", L"\\d ", L"\\d..", L"\\d. ", L"\\ lead dir",
                                               L"\\d.\\e.", L"\\d \\e ", L"\\d..\\e. .", L"\\aux"};
    const std::vector<std::wstring> fileNames = {L"f.", L"f..", L"f ", L"f. ", L" lead", L"con.txt", L"g . x", L"plain"};
    for (const std::wstring& folder : folders) {
        ASSERT_TRUE(CreateDirectoryW((top + folder).c_str(), nullptr)) << Utf8(folder) << " " << GetLastError();
        for (const std::wstring& name : fileNames) ASSERT_TRUE(WriteWide(top + folder + L"\\" + name)) << Utf8(folder + L"\\" + name);
    }
    ASSERT_TRUE(WriteWide(top + L"\\d.\\e.\\ro.", FILE_ATTRIBUTE_READONLY));
    // A second name, ending in a dot, of a file in another folder of the tree.
    ASSERT_TRUE(CreateHardLinkW((top + L"\\d..\\twin.").c_str(), (top + L"\\d \\plain").c_str(), nullptr)) << GetLastError();
    ASSERT_TRUE(WriteWide(parent + L"\\client."));  // beside the tree, what a cut name would name
    ASSERT_TRUE(WriteWide(parent + L"\\sibling."));
    const std::map<std::wstring, std::string> before = Snapshot(top);
    ASSERT_EQ(before.size(), folders.size() * fileNames.size() + folders.size() - 1 + 2);

    for (unsigned threads : {1u, 0u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        try {
            TakenTree tree(Utf8(top), threads);
            EXPECT_EQ(tree.HeldEntries() + tree.CheckedEntries(), before.size() - (folders.size() - 1) - 1)
                << "every file taken once, the second name only checked";
        } catch (const RemoveTreeError& error) {
            ADD_FAILURE() << error.what();
        }
        EXPECT_TRUE(Snapshot(top) == before) << "let go as found";
    }
    EXPECT_EQ(RemovalError(Utf8(top)), "");
    EXPECT_FALSE(WideExists(top));
    EXPECT_EQ(FolderNames(parent), (std::vector<std::wstring>{L"client.", L"sibling."}));
    DeleteFileW((parent + L"\\client.").c_str());
    DeleteFileW((parent + L"\\sibling.").c_str());
    testsupport::RemoveIfPresent(scratch);
}

// True when the platform removes a file's name at once (POSIX semantics) while another handle
// still holds it; Windows 10 and later do, Wine 8 refuses the request.
bool PlatformDeletesWithPosixSemantics(const std::string& folder) {
    const std::string path = folder + "\\probe.txt";
    if (!testsupport::WriteFileBytes(path, "x")) return false;
    const HANDLE file = CreateFileA(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    FILE_DISPOSITION_INFO_EX disposition = {};
    disposition.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
    const bool accepted = SetFileInformationByHandle(file, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21),
                                                     &disposition, sizeof(disposition)) != FALSE;
    CloseHandle(file);
    testsupport::RemoveIfPresent(path);
    return accepted;
}

// A virus scanner holding a file open with delete sharing: where the platform deletes with
// POSIX semantics the name goes at once and the folder with it, while the scanner still holds
// the file; where it refuses them the file counts as held (the legacy mark would leave its name
// until the scanner lets go), and the removal goes on as soon as the scanner lets go, within
// the removal's retries.
TEST(RemoveTree, AFileHeldOpenWithDeleteSharingDoesNotStopTheRemoval) {
    const std::string scratch = testsupport::NewScratchFolder("removetree");
    const bool posix = PlatformDeletesWithPosixSemantics(scratch);
    std::cout << "[ NOTE     ] POSIX delete semantics " << (posix ? "accepted" : "refused") << "\n";
    // Wine 10 implements them as Windows 10 does: there this case must take the POSIX path.
    if (testsupport::BenchWine() == 10) {
        EXPECT_TRUE(posix) << "Wine 10 refused POSIX delete semantics";
    }
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const std::string top = scratch + "\\tree";
        ASSERT_NO_FATAL_FAILURE(WriteTestFile(top + "\\sub\\scanned.txt", "x"));
        ASSERT_NO_FATAL_FAILURE(WriteTestFile(top + "\\other.txt", "x"));
        const HANDLE scanner = CreateFileA(
            (top + "\\sub\\scanned.txt").c_str(), GENERIC_READ,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
        std::thread scannerLetsGo;
        if (!posix) {
            scannerLetsGo = std::thread([scanner] {
                Sleep(200);
                CloseHandle(scanner);
            });
        }
        RetryBudget retries(2000);
        EXPECT_EQ(RemovalError(top, threads, std::string(), &retries), "");
        EXPECT_FALSE(testsupport::PathExists(top));
        if (posix) CloseHandle(scanner);
        else scannerLetsGo.join();
        testsupport::RemoveIfPresent(top);
    }
    testsupport::RemoveIfPresent(scratch);
}

// A path that is not UTF-8 would be cut at the bad byte and name another folder (for
// "C:\\Users\\<a name in the ANSI code page>\\..." that is C:\\Users); a device path
// ("\\\\.\\C:\\...") would become a share named "." on a server: both are refused whole.
TEST(RemoveTree, PathsThatWouldNameAnotherPlaceAreRefusedBeforeAnythingIsTouched) {
    const std::string scratch = testsupport::NewScratchFolder("removetree");
    ASSERT_NO_FATAL_FAILURE(WriteTestFile(scratch + "\\survivor.txt", "x"));
    // The folder the ANSI path names, made through its UTF-8 form.
    ASSERT_NO_FATAL_FAILURE(WriteTestFile(scratch + "\\Caf\xc3\xa9\\client.dat", "x"));
    ASSERT_NO_FATAL_FAILURE(WriteTestFile(scratch + "\\device\\client.dat", "x"));
    std::string slashed = "//./" + scratch + "/device";
    for (char& c : slashed) c = c == '\\' ? '/' : c;
    struct Case {
        std::string path;
        unsigned long error;
    };
    for (const Case& c : {Case{scratch + "\\Caf\xe9", ERROR_NO_UNICODE_TRANSLATION},
                          Case{scratch + "\\\xe9\\..\\", ERROR_NO_UNICODE_TRANSLATION},
                          Case{"\\\\.\\" + scratch + "\\device", ERROR_INVALID_NAME},
                          Case{slashed, ERROR_INVALID_NAME}}) {
        SCOPED_TRACE(c.path);
        try {
            RemoveTree(c.path);
            ADD_FAILURE() << "no error";
        } catch (const RemoveTreeError& error) {
            EXPECT_EQ(error.Win32Error(), c.error);
        }
    }
    EXPECT_TRUE(testsupport::PathExists(scratch + "\\survivor.txt"));
    EXPECT_TRUE(testsupport::PathExists(scratch + "\\Caf\xc3\xa9\\client.dat"));
    EXPECT_TRUE(testsupport::PathExists(scratch + "\\device\\client.dat"));
    testsupport::RemoveIfPresent(scratch);
}

// The file named to go last outlives everything else in the folder: a removal that stops
// early, on any thread count, leaves it; a complete one takes it with the folder.
TEST(RemoveTree, TheFileNamedLastStaysUntilEverythingElseInTheFolderIsGone) {
    const std::string scratch = testsupport::NewScratchFolder("removetree");
    const std::string top = scratch + "\\install";
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        ASSERT_NO_FATAL_FAILURE(WriteTestFile(top + "\\uninstall.exe", "uninstaller"));
        for (int i = 0; i < 300; ++i) {
            ASSERT_NO_FATAL_FAILURE(WriteTestFile(
                top + "\\" + (i % 2 ? "a" : "z") + std::to_string(i % 3) + "\\" + std::to_string(i) + ".dat", "x"));
        }
        const HANDLE held = CreateFileA((top + "\\z0\\0.dat").c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        EXPECT_NE(RemovalError(top, threads, "uninstall.exe"), "");
        EXPECT_TRUE(testsupport::PathExists(top + "\\uninstall.exe"));
        CloseHandle(held);
        EXPECT_EQ(RemovalError(top, threads, "UNINSTALL.EXE"), "");
        EXPECT_FALSE(testsupport::PathExists(top));
    }
    testsupport::RemoveIfPresent(scratch);
}

// Read-only, hidden and system entries go like any other, a read-only folder and a read-only
// file named last included, on one thread and several, without a retry allowance (a refused
// delete would fail the removal at once).
TEST(RemoveTree, ReadOnlyHiddenAndSystemEntriesAreRemoved) {
    const std::string scratch = testsupport::NewScratchFolder("removetree");
    const std::wstring top = std::wstring(scratch.begin(), scratch.end()) + L"\\install";
    struct Case {
        const wchar_t* entry;  // under the top folder; a trailing backslash makes a folder
        DWORD attributes;
    };
    const Case cases[] = {
        {L"readonly.txt", FILE_ATTRIBUTE_READONLY},
        {L"all.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        {L"hidden.txt", FILE_ATTRIBUTE_HIDDEN},
        {L"system.txt", FILE_ATTRIBUTE_SYSTEM},
        {L"sub\\readonly.dat", FILE_ATTRIBUTE_READONLY},
        {L"sub\\", FILE_ATTRIBUTE_READONLY},
        {L"hiddenfolder\\", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY},
        {L"uninstall.exe", FILE_ATTRIBUTE_READONLY},
        {L"", FILE_ATTRIBUTE_READONLY},  // the top folder itself
    };
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        CreateDirectoryW(top.c_str(), nullptr);
        CreateDirectoryW((top + L"\\sub").c_str(), nullptr);
        CreateDirectoryW((top + L"\\hiddenfolder").c_str(), nullptr);
        ASSERT_TRUE(WriteWide(top + L"\\hiddenfolder\\inside.txt"));
        for (int i = 0; i < 300; ++i) {
            ASSERT_TRUE(WriteWide(top + L"\\sub\\r" + std::to_wstring(i) + L".dat",
                                  i % 3 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL));
        }
        for (const Case& c : cases) {
            const std::wstring path = top + (*c.entry ? L"\\" : L"") + c.entry;
            if (!path.empty() && path.back() != L'\\' && *c.entry) {
                ASSERT_TRUE(WriteWide(path));
            }
            const bool folder = path.back() == L'\\' || !*c.entry;
            const std::wstring named = path.back() == L'\\' ? path.substr(0, path.size() - 1) : path;
            ASSERT_TRUE(SetFileAttributesW(named.c_str(), c.attributes)) << Utf8(named);
            const DWORD kept = GetFileAttributesW(named.c_str()) & c.attributes;
            // Wine 8 keeps no read-only attribute on a folder.
            if (folder && kept != c.attributes) {
                std::cout << "[ NOTE     ] the platform keeps only attributes " << kept << " of "
                          << c.attributes << " on " << Utf8(named) << "\n";
            } else {
                ASSERT_EQ(kept, c.attributes) << Utf8(named);
            }
        }
        EXPECT_EQ(RemovalError(Utf8(top), threads, "uninstall.exe"), "");
        EXPECT_FALSE(WideExists(top));
        if (WideExists(top)) {
            SetFileAttributesW(top.c_str(), FILE_ATTRIBUTE_NORMAL);
            testsupport::RemoveIfPresent(Utf8(top));
        }
    }
    testsupport::RemoveIfPresent(scratch);
}

// With keepLastFile the file named last and the folder itself stay and everything else goes,
// also a read-only file and deeper folders; a later removal without it takes the rest.
TEST(RemoveTree, KeepingTheLastFileLeavesItAndTheFolderAndRemovesEverythingElse) {
    const std::string scratch = testsupport::NewScratchFolder("removetree");
    const std::string top = scratch + "\\install";
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        ASSERT_NO_FATAL_FAILURE(WriteTestFile(top + "\\uninstall.exe", "uninstaller"));
        ASSERT_NO_FATAL_FAILURE(WriteTestFile(top + "\\sub\\uninstall.exe", "not the one"));
        ASSERT_NO_FATAL_FAILURE(WriteTestFile(top + "\\readonly.txt", "x"));
        ASSERT_TRUE(SetFileAttributesA((top + "\\readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY));
        for (int i = 0; i < 300; ++i) {
            ASSERT_NO_FATAL_FAILURE(WriteTestFile(
                top + "\\d" + std::to_string(i % 3) + "\\e\\" + std::to_string(i) + ".dat", "x"));
        }
        try {
            RemoveTree(top, threads, "uninstall.exe", nullptr, true);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        EXPECT_EQ(testsupport::ReadFileBytes(top + "\\uninstall.exe"), "uninstaller");
        EXPECT_EQ(FolderNames(std::wstring(top.begin(), top.end())),
                  std::vector<std::wstring>{L"uninstall.exe"});
        EXPECT_EQ(RemovalError(top, threads, "uninstall.exe"), "");
        EXPECT_FALSE(testsupport::PathExists(top));
    }
    testsupport::RemoveIfPresent(scratch);
}

// Files another program holds for a second, met by eight threads at once: the allowance is
// wall-clock time from the first refusal, shared by the threads, so a hold shorter than it is
// ridden out whatever the number of threads that pause meanwhile.
TEST(RemoveTree, HoldsShorterThanTheAllowanceAreRiddenOutOnEveryThread) {
    const std::string scratch = testsupport::NewScratchFolder("removetree");
    const std::string top = scratch + "\\tree";
    for (int i = 0; i < 800; ++i) {
        ASSERT_NO_FATAL_FAILURE(WriteTestFile(top + "\\f" + std::to_string(i % 8) + "\\" + std::to_string(i) + ".dat", "x"));
    }
    std::vector<HANDLE> held;
    for (int i = 0; i < 800; i += 50) {
        const std::string path = top + "\\f" + std::to_string(i % 8) + "\\" + std::to_string(i) + ".dat";
        held.push_back(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_NE(held.back(), INVALID_HANDLE_VALUE) << path;
    }
    std::thread letGo([&held] {
        Sleep(1000);
        for (HANDLE handle : held) CloseHandle(handle);
    });
    // Two seconds, longer on a slowed bench; the hold stays one second.
    const unsigned long allowanceMs = testsupport::ScaledMs(2000);
    RetryBudget allowance(allowanceMs);
    std::string error;
    try {
        RemoveTree(top, 8, std::string(), &allowance);
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    letGo.join();
    EXPECT_EQ(error, "");
    EXPECT_FALSE(testsupport::PathExists(top));
    EXPECT_GE(allowance.SpentMs(), 500u);
    // Spent is capped at the allowance: below it, the pauses ended once the files were let go.
    EXPECT_LT(allowance.SpentMs(), allowanceMs) << "the hold was ridden out by spending the whole allowance";
    testsupport::RemoveIfPresent(scratch);
}

// The allowance runs on the clock from the first request: pauses are granted within it, cut
// to what is left, and refused once it is over; pauses at once count once in the time spent.
TEST(RetryBudget, GrantsPausesOnlyWithinItsWallClockAllowance) {
    RetryBudget allowance(1000);
    EXPECT_EQ(allowance.SpentMs(), 0u);
    EXPECT_EQ(allowance.Take(100), 100u);
    unsigned long otherThread = 0;
    std::thread([&] { otherThread = allowance.Take(100); }).join();
    EXPECT_EQ(otherThread, 100u) << "threads pausing at once each get their pause";
    // Two 100 ms pauses begun about at once: about 100 ms, not their 200 ms sum (a slowed
    // bench may start the second thread later).
    EXPECT_LE(allowance.SpentMs(), testsupport::ScaledMs(150)) << "pauses under way at once count once";
    Sleep(200);
    const unsigned long spent = allowance.SpentMs();
    const unsigned long last = allowance.Take(5000);
    EXPECT_GT(last, 0u);
    EXPECT_LT(last, 900u) << "cut to what is left of the allowance";
    EXPECT_EQ(allowance.SpentMs(), spent + last);
    Sleep(last + 50);
    EXPECT_EQ(allowance.Take(50), 0u);
}

// The run meets and keeps files by volume and whole id: two 128-bit ids that differ only in
// their high half (where ReFS tells files apart), or a 64-bit id and a 128-bit one of the same
// value, or one id on two volumes, are different files.
TEST(HoldAllowance, FilesAreMetAndKeptByVolumeAndTheirWholeId) {
    struct Case {
        const char* what;
        uint32_t firstVolume;
        FileKey first;
        uint32_t secondVolume;
        FileKey second;
        bool sameFile;
    };
    const Case cases[] = {
        {"one 64-bit id", 7, FileKey::Narrow(42), 7, FileKey::Narrow(42), true},
        {"one 64-bit id on two volumes", 7, FileKey::Narrow(42), 8, FileKey::Narrow(42), false},
        {"one 128-bit id", 7, FileKey{42, 9, true}, 7, FileKey{42, 9, true}, true},
        {"128-bit ids that differ in the high half", 7, FileKey{42, 9, true}, 7, FileKey{42, 10, true}, false},
        {"a 64-bit and a 128-bit id of one value", 7, FileKey::Narrow(42), 7, FileKey{42, 0, true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HoldAllowance files;
        EXPECT_TRUE(files.FirstMeeting(c.firstVolume, c.first));
        EXPECT_EQ(files.FirstMeeting(c.secondVolume, c.second), !c.sameFile);
        EXPECT_FALSE(files.KeepsWideIds());
        files.Keep(c.firstVolume, c.first);
        EXPECT_EQ(files.Kept(c.secondVolume, c.second), c.sameFile);
        EXPECT_EQ(files.KeepsWideIds(), c.first.wide);
    }
}

TEST(RemoveTree, AMissingOrEmptyPathIsAnError) {
    const std::string scratch = testsupport::NewScratchFolder("removetree");
    for (const auto& c : {std::make_pair(scratch + "\\missing", ERROR_FILE_NOT_FOUND),
                          std::make_pair(std::string(), ERROR_INVALID_NAME)}) {
        SCOPED_TRACE(c.first);
        try {
            RemoveTree(c.first);
            ADD_FAILURE() << "no error";
        } catch (const RemoveTreeError& error) {
            EXPECT_EQ(error.Win32Error(), static_cast<unsigned long>(c.second));
        }
    }
    EXPECT_TRUE(testsupport::PathExists(scratch));
    testsupport::RemoveIfPresent(scratch);
}

// An empty folder goes, a read-only one too (a folder customised in Explorer); one that holds
// anything, a file, or a missing one does not, each told apart: false for what is not an empty
// folder, the system's error for a missing one.
TEST(RemoveEmptyFolder, RemovesAnEmptyFolderReadOnlyOrNotAndKeepsAnythingElse) {
    enum class Outcome { kRemoved, kKept, kNotFound };
    struct Case {
        const char* what;
        bool folder;
        DWORD attributes;
        const char* inside;  // a file in the folder, or nothing
        Outcome outcome;
    };
    const Case cases[] = {
        {"an empty folder", true, FILE_ATTRIBUTE_NORMAL, nullptr, Outcome::kRemoved},
        {"an empty read-only folder", true, FILE_ATTRIBUTE_READONLY, nullptr, Outcome::kRemoved},
        {"an empty read-only, hidden and system folder", true,
         FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, nullptr, Outcome::kRemoved},
        {"a read-only folder that holds a file", true, FILE_ATTRIBUTE_READONLY, "desktop.ini", Outcome::kKept},
        {"a file", false, FILE_ATTRIBUTE_NORMAL, nullptr, Outcome::kKept},
        {"nothing", false, 0, nullptr, Outcome::kNotFound},
    };
    const std::string scratch = testsupport::NewScratchFolder("removeempty");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = scratch + "\\entry";
        if (c.folder) {
            ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr));
            if (c.inside != nullptr) {
                ASSERT_NO_FATAL_FAILURE(WriteTestFile(path + "\\" + c.inside, "x"));
            }
        } else if (c.attributes != 0) {
            ASSERT_NO_FATAL_FAILURE(WriteTestFile(path, "x"));
        }
        if (c.attributes != 0) {
            ASSERT_TRUE(SetFileAttributesA(path.c_str(), c.attributes));
        }
        const DWORD attributesSet = GetFileAttributesA(path.c_str());
        if (c.outcome == Outcome::kNotFound) {
            try {
                RemoveEmptyFolder(path);
                ADD_FAILURE() << "no error";
            } catch (const RemoveTreeError& error) {
                EXPECT_EQ(error.Win32Error(), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND)) << error.what();
            }
            continue;
        }
        EXPECT_EQ(RemoveEmptyFolder(path), c.outcome == Outcome::kRemoved);
        EXPECT_EQ(testsupport::PathExists(path), c.outcome == Outcome::kKept);
        if (c.outcome == Outcome::kKept) {
            EXPECT_EQ(GetFileAttributesA(path.c_str()), attributesSet) << "its attributes changed";
        }
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        testsupport::RemoveIfPresent(path);
    }
    testsupport::RemoveIfPresent(scratch);
}

// A file, or a folder, held open without delete sharing stops the removal with a sharing
// error, also while the other files are being deleted on several threads; the error reaches
// the caller and the tree can be removed once the entry is closed.
TEST(RemoveTree, AnEntryInUseStopsTheRemoval) {
    constexpr DWORD kNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
    struct Case {
        const char* held;  // under the tree
        DWORD sharing;     // 0: not even listed, so the walk stops there
        int otherFiles;
        unsigned threads;
    };
    const Case cases[] = {{"sub\\in-use.txt", kNoDelete, 1, 0},   {"sub\\in-use.txt", kNoDelete, 400, 0},
                          {"sub\\in-use.txt", kNoDelete, 400, 1}, {"sub\\in-use.txt", kNoDelete, 400, 4},
                          {"sub", kNoDelete, 400, 0},              {"sub", 0, 400, 0},
                          {"sub", 0, 400, 1}};
    const std::string scratch = testsupport::NewScratchFolder("removetree");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.held) + ", sharing " + std::to_string(c.sharing) + ", " +
                     std::to_string(c.otherFiles) +
                     " other files, threads " + std::to_string(c.threads));
        const std::string top = scratch + "\\tree";
        ASSERT_NO_FATAL_FAILURE(WriteTestFile(top + "\\sub\\in-use.txt", "x"));
        for (int i = 0; i < c.otherFiles; ++i) {
            ASSERT_NO_FATAL_FAILURE(
                WriteTestFile(top + "\\f" + std::to_string(i % 4) + "\\" + std::to_string(i) + ".txt", "x"));
        }
        const std::string held = top + "\\" + c.held;
        const HANDLE entry = CreateFileA(held.c_str(), GENERIC_READ, c.sharing, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(entry, INVALID_HANDLE_VALUE);
        try {
            RemoveTree(top, c.threads);
            ADD_FAILURE() << "no error";
        } catch (const RemoveTreeError& error) {
            EXPECT_EQ(error.Win32Error(), static_cast<unsigned long>(ERROR_SHARING_VIOLATION)) << error.what();
        }
        EXPECT_TRUE(testsupport::PathExists(held));
        CloseHandle(entry);
        EXPECT_NO_THROW(RemoveTree(top, c.threads)) << "removable once the entry is closed";
        EXPECT_FALSE(testsupport::PathExists(top));
        EXPECT_TRUE(testsupport::PathExists(scratch));
    }
    testsupport::RemoveIfPresent(scratch);
}

}  // namespace
