#pragma once
// Recursive folder removal that deletes links, never what they point to, and deletes nothing
// until everything can go.

#include <memory>
#include <string>
#include <vector>

#include "heldfile.h"
#include "holdallowance.h"
#include "removetreeerror.h"
#include "retrybudget.h"

// A folder (or a single entry) taken for removal. Taking it opens every entry inside through
// checked handles, each by name in its checked parent folder, with no sharing, and checks that
// every file and link can be marked for deletion (the mark set, then taken back), so that
// whatever another program holds is found before anything is deleted, and a run cut off
// meanwhile deletes nothing: an entry another program has open (a file mapped as a running
// program's image is found by its refused mark) is tried again within the retry allowance,
// and then fails the take. Entries stay held until they are deleted or let go, as far as the
// hold allowance goes; the rest are checked the same way and let go. A file is taken once
// under the first of its names the run meets; its other names are checked with an open that
// asks only for attributes, and deleted by name once the first is gone. An entry whose other holders all share delete
// access is taken with sharing where the platform deletes with POSIX semantics (its name goes
// however long they hold it): a file only then, a folder always (its mark can only be tried
// once it is empty; programs watching a folder share delete access).
// A junction or symbolic link found at any depth, or given as the folder itself, is taken as
// a link without entering it; a link that cannot be removed without following it (every Unix
// link under Wine) is an error. Where every open costs the depth of the whole path (Wine),
// deep folders are moved up into the top folder as they are reached (only folders taken
// without sharing), and moved back when the take fails.
// Read-only, hidden and system entries are taken like any other; a read-only entry whose mark
// needs the attribute cleared gets it back when it is let go.
// lastFileName names a file directly in the folder that is not taken: it is deleted after
// everything else in it, just before the folder itself (the installed uninstaller, which must
// stay as long as anything is left for it to remove). With keepLastFile, that file and the
// folder itself stay and everything else in the folder goes.
class TakenTree {
public:
    // Takes the folder (UTF-8 path) with threads threads (a count from the number of cores
    // when 0). retries, when given, lets an entry another program holds be tried again after
    // short pauses while the allowance lasts. holds, when given, is shared with the run's other
    // removals. Throws RemoveTreeError (the path as the entry had before any move) at the first
    // entry that cannot be taken, after letting go of everything taken: nothing deleted,
    // folders moved up moved back. A path that is not UTF-8 is refused before anything is
    // touched.
    TakenTree(const std::string& utf8Path, unsigned threads = 0,
              const std::string& lastFileName = std::string(), RetryBudget* retries = nullptr,
              bool keepLastFile = false, HoldAllowance* holds = nullptr,
              bool keepOtherNamesOfKept = false);
    // Lets go of everything still taken, leaving it as it was found.
    ~TakenTree();
    // Lets go of everything still taken: what could not be put back as it was ("; " and a
    // description for each kind), or "" when everything was.
    std::string LetGo();
    TakenTree(const TakenTree&) = delete;
    TakenTree& operator=(const TakenTree&) = delete;

    // Marks every held entry for deletion, the last step before the deletes; a refusal lets go
    // of everything and throws RemoveTreeError (what could not be put back follows "; ").
    void Mark();

    // Marks what is not marked yet, then deletes the entries only checked (past the allowance of
    // holds) while every held entry can still be let go; once done, does nothing more. A
    // removal of several trees does this for every tree before any Delete, so that no held
    // entry of any tree goes while a checked entry of another can still be refused. Throws
    // RemoveTreeError at the first entry that cannot be deleted, after letting go of
    // everything (what could not be put back follows "; "); CheckedEntriesDeleted then says
    // how many went before it.
    void DeleteChecked();

    // DeleteChecked where not done yet, then deletes everything else taken: the held entries,
    // the other names of files, each folder after everything inside it, the file named last,
    // the folder itself. Throws RemoveTreeError at the first entry that cannot be deleted;
    // past the checked entries, what was deleted stays deleted.
    void Delete();

    // With keepOtherNamesOfKept (and holds shared with the tree that keeps a file back), the
    // files directly in the folder that are other names of that kept file stay, and so does
    // the folder: their names (UTF-8), empty when there are none.
    std::vector<std::string> KeptOtherNames() const;

    // Entries held until deleted, and entries only checked (folders not counted).
    size_t HeldEntries() const noexcept;
    size_t CheckedEntries() const noexcept;
    // Entries only checked that DeleteChecked has deleted, also when it failed after them.
    size_t CheckedEntriesDeleted() const noexcept;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Takes and deletes the folder (UTF-8 path) with everything in it, as TakenTree and its Delete
// do: nothing is deleted unless everything could be taken.
void RemoveTree(const std::string& utf8Path, unsigned threads = 0,
                const std::string& lastFileName = std::string(), RetryBudget* retries = nullptr,
                bool keepLastFile = false);
