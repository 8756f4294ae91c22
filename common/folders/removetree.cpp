// The link-safe folder removal in two phases: the take of every entry (the walk and the taking
// threads), letting go of a failed take, the marks, and the deletes.
#include "removetree.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "foldermoves.h"
#include "leaftaker.h"
#include "ntfile.h"
#include "treewalk.h"
#include "../text/textconversion.h"
#include "../win/uniquehandles.h"

using namespace tavrene::ntfile;
using namespace tavrene::removal;

namespace {

// Working threads: one per core, at least four (an open or a delete mostly waits), at most eight.
constexpr unsigned kMinRemovalThreads = 4;
constexpr unsigned kMaxRemovalThreads = 8;

unsigned RemovalThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::max(kMinRemovalThreads, std::min(cores, kMaxRemovalThreads));
}

}  // namespace

struct TakenTree::State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // Whatever is still taken is let go, however the owner ends.
    ~State() {
        try {
            LetGo();
        } catch (...) {
        }
    }

    HoldAllowance ownHolds;
    unsigned threads = 0;
    bool keepLastFile = false;
    bool letGo = false;   // deleting, or let go: nothing is let go any more
    bool marked = false;  // every held entry is marked for deletion
    bool checkedDeleted = false;  // the entries only checked are deleted
    std::atomic<size_t> checkedEntriesDeleted{0};
    std::shared_ptr<FolderNode> topParent;
    std::unique_ptr<LeafTaker> leaves;
    Walk walk{};

    // Lets go of everything taken: the leaves' marks taken back, the folders moved up moved
    // back, every handle closed. What could not be put back as it was, "" when everything was.
    std::string LetGo() {
        if (letGo) return std::string();
        letGo = true;
        LeafTaker::NotAsFound deleted;
        LeafTaker::NotAsFound readOnlyLost;
        if (leaves) leaves->LetGo(threads, deleted, readOnlyLost);
        LeafTaker::NotAsFound notMovedBack;
        DWORD moveError = 0;
        MoveFoldersBack(walk.moves, notMovedBack, moveError);
        walk.folders.clear();
        walk.keptBack.clear();
        leaves.reset();
        std::string problems;
        const auto describe = [&problems](const LeafTaker::NotAsFound& entries, const char* what, DWORD error) {
            if (entries.count == 0) return;
            std::string utf8Path;
            Utf16ToUtf8(entries.first, utf8Path, true);
            problems += "; " + std::to_string(entries.count) + " " + what + ", the first " + utf8Path +
                        " (error " + std::to_string(error) + ")";
        };
        describe(deleted, "entries deleted as they were let go (the system kept their delete mark)",
                 ERROR_ACCESS_DENIED);
        describe(readOnlyLost, "entries that lost their read-only attribute", ERROR_ACCESS_DENIED);
        describe(notMovedBack, "folders left where the removal had moved them", moveError);
        return problems;
    }
};

TakenTree::TakenTree(const std::string& utf8Path, unsigned threads, const std::string& lastFileName,
                     RetryBudget* retries, bool keepLastFile, HoldAllowance* holds,
                     bool keepOtherNamesOfKept)
    : m_state(std::make_unique<State>()) {
    State& state = *m_state;
    std::wstring givenPath;
    // A path cut at a byte that is not UTF-8 would name another folder: refuse it whole.
    if (!Utf8ToUtf16(utf8Path, givenPath, false)) {
        throw RemoveTreeError("cannot remove a path that is not UTF-8", ERROR_NO_UNICODE_TRANSLATION);
    }
    if (givenPath.empty()) throw RemoveTreeError("cannot remove an empty path", ERROR_INVALID_NAME);
    const std::wstring path = LongPathForm(givenPath);
    std::wstring lastFilePath;
    if (!lastFileName.empty()) {
        std::wstring wideLastName;
        if (!Utf8ToUtf16(lastFileName, wideLastName, false)) {
            throw RemoveTreeError("the file to delete last is not UTF-8", ERROR_NO_UNICODE_TRANSLATION);
        }
        lastFilePath = path + L"\\" + wideLastName;
    }

    // The entry's own name as stored, and the folder that holds it resolved through any links.
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) ThrowLastError("cannot examine", path);
    const tavrene::UniqueFindHandle searchOwner(search);
    const size_t separator = path.find_last_of(L"\\/");
    std::wstring parent = separator == std::wstring::npos ? L"." : path.substr(0, separator + 1);
    state.topParent = std::make_shared<FolderNode>();
    state.topParent->path = parent;
    state.topParent->handle = OpenEntry(parent, FILE_READ_ATTRIBUTES, false);
    if (!state.topParent->handle) ThrowLastError("cannot open", parent);
    // Paths are compared in DOS form; a folder on a volume without a drive letter has only
    // the NT form.
    DWORD volumeForm = VOLUME_NAME_DOS;
    std::wstring parentFinalPath;
    try {
        parentFinalPath = FinalPath(state.topParent->handle.get(), parent, volumeForm);
    } catch (const RemoveTreeError&) {
        volumeForm = VOLUME_NAME_NT;
        parentFinalPath = FinalPath(state.topParent->handle.get(), parent, volumeForm);
    }
    state.threads = threads == 0 ? RemovalThreads() : threads;
    state.keepLastFile = keepLastFile;
    BY_HANDLE_FILE_INFORMATION parentInformation = {};
    if (!GetFileInformationByHandle(state.topParent->handle.get(), &parentInformation)) {
        ThrowLastError("cannot examine", parent);
    }
    state.walk.volume = parentInformation.dwVolumeSerialNumber;
    state.leaves = std::make_unique<LeafTaker>(volumeForm, state.walk.volume, state.threads, retries,
                                               holds != nullptr ? *holds : state.ownHolds);
    state.walk.volumeForm = volumeForm;
    state.walk.files = holds != nullptr ? holds : &state.ownHolds;
    state.walk.leaves = state.leaves.get();
    state.walk.retries = retries;
    state.walk.keepTop = keepLastFile;
    state.walk.keepOtherNamesOfKept = keepOtherNamesOfKept && holds != nullptr;
    state.walk.lastFilePath = lastFilePath;
    try {
        WalkTree(state.topParent, path, ChildPath(parentFinalPath, found.cFileName), found.cFileName,
                 found.dwFileAttributes, state.walk);
    } catch (...) {
        state.leaves->Fail(std::current_exception());
    }
    const std::exception_ptr failure = state.leaves->Finish();
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const RemoveTreeError& error) {
        // Named where the user finds it once the moved folders are back.
        std::string where = error.Path();
        std::wstring widePath;
        if (!where.empty() && Utf8ToUtf16(where, widePath, false)) {
            Utf16ToUtf8(PathBeforeMoves(widePath, state.walk.moves), where, true);
        }
        std::string message = error.what();
        const size_t at = error.Path().empty() ? std::string::npos : message.find(error.Path());
        if (at != std::string::npos) message.replace(at, error.Path().size(), where);
        message += state.LetGo();
        throw RemoveTreeError(message, error.Win32Error(), where);
    } catch (...) {
        state.LetGo();
        throw;
    }
}

TakenTree::~TakenTree() = default;

std::string TakenTree::LetGo() {
    return m_state->LetGo();
}

void TakenTree::Mark() {
    State& state = *m_state;
    if (state.letGo) throw RemoveTreeError("cannot mark a tree let go", ERROR_INVALID_FUNCTION);
    if (state.marked) return;
    try {
        state.leaves->MarkHeld(state.threads);
    } catch (const RemoveTreeError& error) {
        throw RemoveTreeError(error.what() + state.LetGo(), error.Win32Error(), error.Path());
    }
    state.marked = true;
}

void TakenTree::DeleteChecked() {
    Mark();
    State& state = *m_state;
    if (state.checkedDeleted) return;
    const DWORD volumeForm = state.walk.volumeForm;
    RetryBudget* const retries = state.walk.retries;
    std::vector<DoomedEntry*> checked;
    for (DoomedEntry& leaf : state.leaves->Leaves()) {
        if (!leaf.held && leaf.checked) checked.push_back(&leaf);
    }
    // While one of them is refused, the held entries can still be let go.
    try {
        ForEachOnThreads(checked.size(), state.threads, [&](size_t i) {
            DeleteEntryRetrying(*checked[i], volumeForm, retries);
            ++state.checkedEntriesDeleted;
        });
    } catch (const RemoveTreeError& error) {
        throw RemoveTreeError(error.what() + state.LetGo(), error.Win32Error(), error.Path());
    }
    state.checkedDeleted = true;
}

void TakenTree::Delete() {
    DeleteChecked();
    State& state = *m_state;
    const DWORD volumeForm = state.walk.volumeForm;
    RetryBudget* const retries = state.walk.retries;
    std::deque<DoomedEntry>& leaves = state.leaves->Leaves();
    std::vector<DoomedEntry*> held;
    std::vector<DoomedEntry*> otherNames;
    for (DoomedEntry& leaf : leaves) {
        if (leaf.held) held.push_back(&leaf);
        else if (!leaf.checked && leaf.otherName) otherNames.push_back(&leaf);
    }
    state.letGo = true;
    // Closing a held entry deletes it; a file's other names can be opened to be deleted then.
    ForEachOnThreads(held.size(), state.threads, [&](size_t i) { held[i]->held.reset(); });
    state.leaves->HoldsDone();
    ForEachOnThreads(otherNames.size(), state.threads,
                     [&](size_t i) { DeleteEntryRetrying(*otherNames[i], volumeForm, retries); });
    // Every folder inside, then the file kept back, then the top folder (the last one listed).
    std::vector<DoomedEntry>& folders = state.walk.folders;
    for (size_t i = 0; i + 1 < folders.size(); ++i) DeleteEntryRetrying(folders[i], volumeForm, retries);
    if (state.keepLastFile || state.walk.keptOtherNames) return;
    for (DoomedEntry& file : state.walk.keptBack) DeleteEntryRetrying(file, volumeForm, retries);
    if (!folders.empty()) DeleteEntryRetrying(folders.back(), volumeForm, retries);
}

std::vector<std::string> TakenTree::KeptOtherNames() const {
    std::vector<std::string> names;
    if (!m_state->walk.keptOtherNames) return names;
    for (const DoomedEntry& file : m_state->walk.keptBack) {
        names.emplace_back();
        Utf16ToUtf8(file.name, names.back(), true);
    }
    return names;
}

size_t TakenTree::HeldEntries() const noexcept {
    if (!m_state->leaves) return 0;
    return static_cast<size_t>(std::count_if(m_state->leaves->Leaves().begin(), m_state->leaves->Leaves().end(),
                                             [](const DoomedEntry& leaf) { return static_cast<bool>(leaf.held); }));
}

size_t TakenTree::CheckedEntries() const noexcept {
    if (!m_state->leaves) return 0;
    return static_cast<size_t>(std::count_if(m_state->leaves->Leaves().begin(), m_state->leaves->Leaves().end(),
                                             [](const DoomedEntry& leaf) { return leaf.checked; }));
}

size_t TakenTree::CheckedEntriesDeleted() const noexcept {
    return m_state->checkedEntriesDeleted.load();
}

void RemoveTree(const std::string& utf8Path, unsigned threads, const std::string& lastFileName,
                RetryBudget* retries, bool keepLastFile) {
    TakenTree tree(utf8Path, threads, lastFileName, retries, keepLastFile);
    tree.Delete();
}
