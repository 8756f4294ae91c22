#include "folderprocesses.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <map>

#include "../win/uniquehandles.h"
#include "../win/windowenumeration.h"

namespace tavrene {

namespace {

// The longest path the system can name, with its terminating NUL.
constexpr DWORD kLongestPath = 32768;
constexpr DWORD kProcessRights = PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE;

bool StartsWithIgnoringCase(const std::wstring& text, const std::wstring& prefix) {
    return text.size() >= prefix.size() &&
           CompareStringOrdinal(text.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                                static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

// True when path begins with a drive letter, a colon and a separator.
bool IsDrivePath(const std::wstring& path) {
    return path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
           path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
}

// True when path is a network path, "\\server\share..." (not "\\?\" nor "\\.\").
bool IsUncPath(const std::wstring& path) {
    return path.size() > 2 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'\\' &&
           path[2] != L'?' && path[2] != L'.';
}

// The path with the prefix that lifts the length limit, for a comparable drive or network path.
std::wstring LongForm(const std::wstring& comparable) {
    if (IsUncPath(comparable)) return L"\\\\?\\UNC\\" + comparable.substr(2);
    return L"\\\\?\\" + comparable;
}

// The folder's final path (every link and junction followed, long names) through a handle
// opened on it, in its comparable form; empty when it cannot be opened or named.
std::wstring ResolvedFolder(const std::wstring& comparableFolder) {
    const HANDLE opened = CreateFileW(LongForm(comparableFolder).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return std::wstring();
    const UniqueHandle folder(opened);
    std::wstring buffer(kLongestPath, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(folder.get(), &buffer[0], kLongestPath,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= kLongestPath) return std::wstring();
    buffer.resize(length);
    return ComparablePath(buffer);
}

// The image's long path (8.3 short parts expanded) in its comparable form; empty when the
// system cannot give it.
std::wstring ResolvedImage(const std::wstring& comparableImage) {
    std::wstring buffer(kLongestPath, L'\0');
    // The prefix only where the length needs it: Wine expands no short part behind it.
    const std::wstring asked = comparableImage.size() < MAX_PATH ? comparableImage : LongForm(comparableImage);
    const DWORD length = GetLongPathNameW(asked.c_str(), &buffer[0], kLongestPath);
    if (length == 0 || length >= kLongestPath) return std::wstring();
    buffer.resize(length);
    return ComparablePath(buffer);
}

// The forms a path is compared in: as given and resolved, each in its comparable form; empty
// forms are left out.
std::vector<std::wstring> Forms(std::wstring comparable, std::wstring resolved) {
    std::vector<std::wstring> forms;
    if (!comparable.empty()) forms.push_back(std::move(comparable));
    if (!resolved.empty() && (forms.empty() || resolved != forms[0])) forms.push_back(std::move(resolved));
    return forms;
}

// A folder as given and by its final path; none when it has no comparable form.
std::vector<std::wstring> FolderForms(const std::wstring& folder) {
    const std::wstring comparable = ComparablePath(folder);
    if (comparable.empty()) return {};
    return Forms(comparable, ResolvedFolder(comparable));
}

// An image path as given and by its long path; none when it has no comparable form.
std::vector<std::wstring> ImageForms(const std::wstring& image) {
    const std::wstring comparable = ComparablePath(image);
    if (comparable.empty()) return {};
    return Forms(comparable, ResolvedImage(comparable));
}

// True when a path (comparable) could lie inside one of the folders (in their comparable forms)
// once its short parts are expanded: its long path keeps its drive and its number of parts, so a
// path on another drive, or of no more parts than a folder (a drive's root aside), lies inside
// that folder in no form.
bool CouldLieInsideOnceExpanded(const std::wstring& comparable, const std::vector<std::wstring>& folderForms) {
    const auto parts = std::count(comparable.begin(), comparable.end(), L'\\');
    return std::any_of(folderForms.begin(), folderForms.end(), [&](const std::wstring& folder) {
        if (IsDrivePath(comparable) && IsDrivePath(folder) &&
            CompareStringOrdinal(comparable.c_str(), 1, folder.c_str(), 1, TRUE) != CSTR_EQUAL) {
            return false;
        }
        const auto folderParts = std::count(folder.begin(), folder.end(), L'\\');
        return folder.back() == L'\\' ? parts >= folderParts : parts > folderParts;
    });
}

// The long forms of the folders that images lie in, each asked of the system once: many running
// programs share a folder, and a long path costs a look-up of every part of it.
class ImageFolderForms {
public:
    // The forms an image is compared with folders in: as given, and its folder's long path with
    // its own name, which lies inside a folder exactly when its whole long path does (the name
    // holds no separator); none when it has no comparable form. Where the folder has no long
    // path, the image's own is asked for; where the image could lie inside none of the folders
    // in any form, none is asked for (most running programs lie on another drive, or higher up).
    std::vector<std::wstring> InsideForms(const std::wstring& image, const std::vector<std::wstring>& folderForms) {
        const std::wstring comparable = ComparablePath(image);
        if (comparable.empty()) return {};
        if (!CouldLieInsideOnceExpanded(comparable, folderForms)) return {comparable};
        const size_t separator = comparable.find_last_of(L'\\');
        if (separator == std::wstring::npos || separator < 3) return ImageForms(image);
        const std::wstring folder = comparable.substr(0, separator);
        auto known = m_longFolders.find(folder);
        if (known == m_longFolders.end()) known = m_longFolders.emplace(folder, ResolvedImage(folder)).first;
        if (known->second.empty()) return ImageForms(image);
        return Forms(comparable, known->second + comparable.substr(separator));
    }

private:
    std::map<std::wstring, std::wstring> m_longFolders;
};

// True when path lies inside folder, both already in their comparable form.
bool ComparableIsInside(const std::wstring& path, const std::wstring& folder) {
    if (path.empty() || folder.empty() || path.size() <= folder.size()) return false;
    if (folder.back() != L'\\' && path[folder.size()] != L'\\') return false;
    return StartsWithIgnoringCase(path, folder);
}

// True when any form of the path lies inside any form of a folder.
bool AnyFormInside(const std::vector<std::wstring>& pathForms,
                   const std::vector<std::wstring>& folderForms) {
    return std::any_of(pathForms.begin(), pathForms.end(), [&folderForms](const std::wstring& path) {
        return std::any_of(folderForms.begin(), folderForms.end(),
                           [&path](const std::wstring& folder) { return ComparableIsInside(path, folder); });
    });
}

// True when any form of the path is any form of one of the images.
bool AnyFormIsOneOf(const std::vector<std::wstring>& pathForms,
                    const std::vector<std::vector<std::wstring>>& imageForms) {
    return std::any_of(pathForms.begin(), pathForms.end(), [&imageForms](const std::wstring& path) {
        return std::any_of(imageForms.begin(), imageForms.end(), [&path](const std::vector<std::wstring>& forms) {
            return std::any_of(forms.begin(), forms.end(), [&path](const std::wstring& form) {
                return path.size() == form.size() && StartsWithIgnoringCase(path, form);
            });
        });
    });
}

// The Win32 path of the process's image; false when the system cannot name it.
bool ReadImagePath(HANDLE process, std::wstring& buffer, std::wstring& image) {
    buffer.resize(kLongestPath);
    DWORD length = kLongestPath;
    if (!QueryFullProcessImageNameW(process, 0, &buffer[0], &length) || length == 0) return false;
    image.assign(buffer.data(), length);
    return true;
}

struct WindowThreads {
    const std::vector<FolderProcess>* processes;
    std::vector<std::pair<DWORD, DWORD>> threads;  // thread id, process id
};

// EnumWindows callback: collects the thread of every window of the processes, once each.
BOOL CALLBACK CollectWindowThread(HWND window, LPARAM threadsAddress) {
    WindowThreads& state = *reinterpret_cast<WindowThreads*>(threadsAddress);
    DWORD processId = 0;
    const DWORD threadId = GetWindowThreadProcessId(window, &processId);
    if (threadId == 0) return TRUE;
    const bool ours = std::any_of(state.processes->begin(), state.processes->end(),
                                  [processId](const FolderProcess& p) { return p.id == processId; });
    const bool known = std::any_of(state.threads.begin(), state.threads.end(),
                                   [threadId](const std::pair<DWORD, DWORD>& t) { return t.first == threadId; });
    if (ours && !known) state.threads.emplace_back(threadId, processId);
    return TRUE;
}

// Waits for the process to end until deadline (GetTickCount64 time); true when it has ended.
bool EndsBefore(HANDLE process, ULONGLONG deadline) {
    const ULONGLONG now = GetTickCount64();
    const DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    return WaitForSingleObject(process, wait) == WAIT_OBJECT_0;
}

}  // namespace

std::wstring ComparablePath(const std::wstring& path) {
    std::wstring plain = path;
    if (StartsWithIgnoringCase(plain, L"\\\\?\\UNC\\")) {
        plain = L"\\\\" + plain.substr(8);
    } else if (StartsWithIgnoringCase(plain, L"\\\\?\\") || StartsWithIgnoringCase(plain, L"\\\\.\\")) {
        plain.erase(0, 4);
        // A volume, a device or the object namespace: no drive path to compare.
        if (!IsDrivePath(plain)) return std::wstring();
    }
    if (plain.empty()) return plain;
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFullPathNameW(plain.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
        if (length == 0) return std::wstring();
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.resize(length);
    }
    if (!IsDrivePath(full) && !IsUncPath(full)) return std::wstring();
    while (full.size() > 1 && full.back() == L'\\' && full[full.size() - 2] != L':') full.pop_back();
    return full;
}

bool PathIsInsideFolder(const std::wstring& path, const std::wstring& folder) {
    return AnyFormInside(ImageForms(path), FolderForms(folder));
}

std::vector<FolderProcess> EndProcessesInFolders(const std::vector<std::wstring>& folders,
                                                 DWORD waitMs, DWORD sparedId,
                                                 const std::vector<std::wstring>& sparedImages,
                                                 const std::vector<ListedProcess>* listed) {
    std::vector<std::wstring> folderForms;
    for (const std::wstring& folder : folders) {
        for (std::wstring& form : FolderForms(folder)) folderForms.push_back(std::move(form));
    }
    std::vector<FolderProcess> found;
    if (folderForms.empty()) return found;

    std::vector<UniqueHandle> handles;
    std::vector<FolderProcess> unopened;
    std::wstring buffer;
    ImageFolderForms imageFolders;
    // The images spared, in their forms, asked of the system only once an image lies inside: a
    // long path costs a look-up of every part of it, and most runs find none inside.
    std::vector<std::vector<std::wstring>> sparedImageForms;
    bool sparedFormsAsked = false;
    // An image inside a folder is compared with the images spared by its whole long path.
    const auto inside = [&](const std::wstring& image) {
        if (!AnyFormInside(imageFolders.InsideForms(image, folderForms), folderForms)) return false;
        if (!sparedFormsAsked) {
            for (const std::wstring& spared : sparedImages) sparedImageForms.push_back(ImageForms(spared));
            sparedFormsAsked = true;
        }
        return !AnyFormIsOneOf(ImageForms(image), sparedImageForms);
    };
    std::vector<ListedProcess> ownList;
    if (listed == nullptr) {
        ListRunningProcesses(ownList);
        listed = &ownList;
    }
    const DWORD self = GetCurrentProcessId();
    for (const ListedProcess& entry : *listed) {
        const DWORD id = entry.id;
        if (id == 0 || id == self || id == sparedId || entry.image.empty() || !inside(entry.image)) continue;
        // Opened again to be waited for and ended, and named again through that handle: by now the
        // id may be another process's.
        UniqueHandle process(OpenProcess(kProcessRights, FALSE, id));
        std::wstring image;
        if (!process) {
            // An elevated helper or another account's program: named where it can be.
            const UniqueHandle query(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
            if (query && ReadImagePath(query.get(), buffer, image) && inside(image)) {
                unopened.push_back({id, std::move(image), FolderProcessEnd::kNotOpened});
            }
            continue;
        }
        if (!ReadImagePath(process.get(), buffer, image) || !inside(image)) continue;
        if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) continue;  // already ended
        found.push_back({id, std::move(image), FolderProcessEnd::kStillRunning});
        handles.push_back(std::move(process));
    }
    if (found.empty()) return unopened;

    // Asked to quit the way the client is: WM_QUIT to the thread of each of their windows. The
    // held process handles keep their ids from being reused; each thread is checked to belong
    // to the window's process through a handle held while the message is posted.
    WindowThreads windowThreads{&found, {}};
    EnumTopLevelWindows(CollectWindowThread, reinterpret_cast<LPARAM>(&windowThreads));
    std::vector<bool> asked(found.size(), false);
    for (const auto& thread : windowThreads.threads) {
        if (!PostQuitToThreadOfProcess(thread.first, thread.second)) continue;
        for (size_t i = 0; i < found.size(); ++i) {
            if (found[i].id == thread.second) asked[i] = true;
        }
    }
    const ULONGLONG quitDeadline = GetTickCount64() + waitMs;
    for (size_t i = 0; i < found.size(); ++i) {
        if (asked[i] && EndsBefore(handles[i].get(), quitDeadline)) found[i].end = FolderProcessEnd::kQuit;
    }
    for (size_t i = 0; i < found.size(); ++i) {
        if (found[i].end == FolderProcessEnd::kStillRunning) TerminateProcess(handles[i].get(), 1);
    }
    const ULONGLONG goneDeadline = GetTickCount64() + waitMs;
    for (size_t i = 0; i < found.size(); ++i) {
        if (found[i].end == FolderProcessEnd::kStillRunning && EndsBefore(handles[i].get(), goneDeadline)) {
            found[i].end = FolderProcessEnd::kTerminated;
        }
    }
    found.insert(found.end(), unopened.begin(), unopened.end());
    return found;
}

}  // namespace tavrene
