#pragma once
// The Windows client installer: install locations, self-copy, removal and registration.

#include <windows.h>
#include <shobjidl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clientinstallerbase.h"
#include "folders/removetree.h"
#include "process/processcontrol.h"

class HeldFile;
class OutcomeReceiver;
class UninstallLog;
class WaitingCaller;

class ClientInstaller : public ClientInstallerBase {
public:
    ClientInstaller();
    ~ClientInstaller() override;

    int32_t OSFindIncompatibleVersion(std::string& commandLine, std::string& installDir) override;
    int32_t OSDeletePrevInstall() override;
    int32_t OSPostInstallTasks() override;
    int32_t OSGetRootInstallDir(std::string& dir) override;
    int32_t OSGetBaseInstallDir(std::string& dir) override;
    int32_t OSGetPreviousInstallDirs(std::vector<std::string>& dirs) override;
    int32_t OSGetBaseTempDir(std::string& dir) override;
    int32_t OSGetLaunchInfo(uint32_t address, uint32_t reserved, uint16_t port,
                            uint32_t identifyId, std::string& programPath,
                            std::vector<std::string>& arguments) override;

    // Copies the installed uninstaller into a new private folder under the temp folder and
    // starts the copy there; fails when either cannot be done.
    int32_t CopyUninstallerAndExecute();
    // Copies and starts the copy as CopyUninstallerAndExecute does, telling it that this run
    // waits, then waits for its outcome: exitCode gets 0 (completed), 1603 (failed, or the
    // copy ended without an outcome) or 1618 (another uninstall was running). Fails unless 0.
    // Makes the temp folder this process's current folder, so that it holds no install folder.
    int32_t CopyUninstallerAndWait(DWORD& exitCode);
    // The removal for a first run that waits: reports the outcome to it once everything is gone
    // (see FinishForCaller).
    int32_t OSDeletePrevInstallForCaller(WaitingCaller& caller);
    // The run-once cleanup ("-leftover") a waited uninstall leaves for the next logon: removes
    // the base install folder (and the link in its place, and an empty vendor folder) when no
    // uninstall entry is left and the folder holds nothing but an uninstall.exe of this very
    // program's bytes; touches nothing otherwise. Run from the folder the command names, it
    // starts a copy of itself in the temp folder that does this (caller: this run, waiting for
    // its outcome) and then removes that folder once this run has ended. Succeeds when nothing
    // is left for it to do (removed, nothing of that kind there, or given up after ten failed
    // runs); fails when the next logon should run it again.
    int32_t RemoveLeftovers(WaitingCaller* caller = nullptr);

    // Removes the desktop and Start menu links; always succeeds, a link missing or not
    // deleted leaves a message.
    int32_t DeleteShortcuts();
    // Removes the uninstall entries; always succeeds.
    int32_t DeleteUninstallArea();
    // Removes the URI scheme registration; always succeeds.
    int32_t DeleteURISchemeArea();

    // What became of one link: its name ("desktop link", "menu link"), whether it is gone,
    // and the result for the outcome log.
    struct LinkRemoval {
        std::string name;
        bool gone;
        std::string result;
    };
    // What became of registry keys: gone (removed or never there), and the result for the log.
    struct RegistryRemoval {
        bool gone = true;
        bool removedAny = false;
        std::string failures;
        std::string result = "not present";
    };

    // One value of a registry key as it was read: its name, type and bytes.
    struct SavedValue {
        std::wstring name;
        DWORD type = REG_NONE;
        std::vector<BYTE> data;
    };
    // An uninstall entry as it was read: its key's name under the Uninstall key, and its values.
    struct SavedEntry {
        std::string subKey;
        std::vector<SavedValue> values;
    };

    // Writes the uninstall entry; fails only when the install folder cannot be named.
    int32_t CreateUninstallArea();
    // Writes the URI scheme; fails unless all three keys and values were written.
    int32_t CreateURISchemeArea();
    // Writes a REG_SZ value (UTF-8 name and text, stored as UTF-16); fails when either is not
    // UTF-8 or the registry refuses it.
    int32_t HelperWriteValueReg(HKEY key, const std::string& name, const std::string& value);
    // Writes a REG_DWORD value; fails when the registry refuses it.
    int32_t HelperWriteValueRegDWORD(HKEY key, const std::string& name, uint32_t value);
    // Creates the desktop and Start menu links; fails when COM or the link object fails.
    int32_t CreateShortcuts();

protected:
    // One removal's state: its log, the waiting first run (or none), the install folders, the
    // time held files may take, and whether the base folder still holds the uninstaller.
    struct RemovalRun {
        UninstallLog& log;
        WaitingCaller* caller;
        std::vector<std::string> folders;  // where each install folder's contents are
        RetryBudget heldEntryRetries;
        bool baseFolderKept;
        std::vector<std::string> links;  // per folder: the link in its place, or empty
        std::vector<bool> linksLeadNowhere;  // per folder: its link leads to nothing there is
        // per folder but the base: the other names of the uninstaller a waiting caller runs
        // from, kept with the folder to the end as the uninstaller is
        std::vector<std::vector<std::string>> keptNames;
        // the running processes as the client's look-up listed them, where it found no client
        // (nothing of it ended since): the folder programs' look-up takes them, once
        std::optional<std::vector<tavrene::ListedProcess>> listedProcesses = std::nullopt;
    };

    // A file held to the end of a waited removal, in the install folder of that index: another
    // name of the uninstaller the waiting caller runs from.
    struct KeptFile {
        size_t folder;
        std::string name;
        std::unique_ptr<HeldFile> file;
    };

    // The install folders taken for removal: per folder its tree (none where it is not there)
    // and the pauses its take spent on entries another program held.
    struct TakenFolders {
        std::vector<std::unique_ptr<TakenTree>> trees;
        std::vector<unsigned long> pausedMs;
    };

    // The removal's orders (removalsequence.cpp): which steps run, one after the other, and what
    // follows each result. Every step writes its own lines to the outcome log.

    // The removal: the lock, then (for a waiting caller that finds only what an uninstall left
    // to the end) FinishLeftoversForCaller; otherwise the run-once cleanup checked (for a waiting
    // caller), the client quit, the install folders named, followed, emptied of their programs
    // and removed, the links and the scheme, then FinishUnwaited or FinishForCaller.
    int32_t RemoveClient(WaitingCaller* caller);
    // Asks the client's windows to quit and terminates the client where it stays; logs both.
    void QuitClient(RemovalRun& run);
    // Removes every install folder but the base folder's uninstaller (and so the base folder):
    // every folder is taken first, and nothing is deleted unless all of them could be.
    bool RemoveInstallFolders(RemovalRun& run);
    // The end of a removal no first run waits for, once the links and the scheme are gone: the
    // base folder's uninstaller and folder, then the entries and an empty vendor folder.
    int32_t FinishUnwaited(RemovalRun& run);
    // The end of a removal for a waiting first run, once the links and the scheme are gone:
    // holds the base folder's uninstaller, checks that the base folder can go, reads and removes
    // the entries (the run-once cleanup written first), moves the uninstaller out of the base
    // folder, removes the emptied base folder and an empty vendor folder, then reports 0; from
    // another volume the uninstaller and the folder go once the caller has ended. Where the
    // uninstaller cannot be moved, or the base folder does not go after the move, the
    // uninstaller is put back, the entries are written again and the caller gets 1603.
    int32_t FinishForCaller(RemovalRun& run);
    // The end for a waiting first run that finds only what an uninstall left to the end: the
    // links and the scheme, the run-once cleanup written, 0 reported, then once the caller has
    // ended the leftover folders and the run-once cleanup removed.
    int32_t FinishLeftoversForCaller(RemovalRun& run);
    // Once the waiting caller, which runs from the uninstaller, has ended: deletes the
    // uninstaller and the other names held (either may be none), then the emptied install
    // folders they were in and those of folders (each with the link in its place), an empty
    // vendor folder and the run-once cleanup; what cannot go is left to that cleanup, logged.
    void RemoveUninstallerOnceCallerEnded(RemovalRun& run, std::unique_ptr<HeldFile> uninstaller,
                                          std::vector<KeptFile> others, std::vector<size_t> folders);
    // Whether only what a waited uninstall leaves is there (only): no uninstall entry, and every
    // install folder there (followed through a link, without the entry's check) holds nothing
    // but files of this program's bytes. False when the folders cannot be named or looked at.
    bool OnlyLeftoversAreThere(RemovalRun& run, bool& only);
    // Logs the result (success, or links or registrations left) and reports it to the waiting
    // caller; kInstallerFailure unless registrationsGone.
    int32_t Finish(RemovalRun& run, bool registrationsGone);
    // Logs the failure to remove the install folders and reports it to the waiting caller;
    // always kInstallerFailure.
    int32_t FailRemoval(RemovalRun& run);

    // The install folders' steps (folderremoval.cpp, linkedfolders.cpp).

    // Names both install folders; false, logged, when one cannot be named or is not UTF-8.
    bool NameInstallFolders(RemovalRun& run);
    // Follows the install folders that are links to the folders they lead to, where those hold
    // what the install folder must; false, logged, when a link leads anywhere else.
    // With againstEntry false (a look at leftovers) the base folder's target need not hold the
    // uninstall.exe the entry starts (the entry is gone once only a leftover is removed), and
    // a link followed is not logged.
    bool FollowLinkedFolders(RemovalRun& run, bool againstEntry = true);
    // Ends the other programs running from the install folders (and their links), sparing the
    // waiting caller and the installed uninstaller's runs; logs each.
    void EndFolderPrograms(RemovalRun& run);
    // Takes and marks every install folder there is, the holds shared through holds; false,
    // logged, with every folder let go, when one cannot be.
    bool TakeInstallFolders(RemovalRun& run, HoldAllowance& holds, TakenFolders& taken);
    // Deletes the folders taken: the entries only checked of every folder first (the older
    // folder's before the base folder's), while everything held can still be let go, then the
    // rest, folder by folder, each followed by the link in its place. False, logged, at the
    // first entry that cannot go; before any held entry went, with every folder let go.
    bool DeleteInstallFolders(RemovalRun& run, TakenFolders& taken);
    // Removes the base folder's uninstaller and the folder, when RemoveInstallFolders kept them.
    bool RemoveBaseFolderRemainder(RemovalRun& run);

    // The registrations' steps (registrations.cpp).

    // True when the links and the URI scheme are gone (removed or never there).
    bool RemoveLinksAndScheme(RemovalRun& run);
    // True when the uninstall entries are gone (removed or never there).
    bool RemoveUninstallEntries(RemovalRun& run);

    // The steps of a waiting caller's finish (callerfinish.cpp).

    // Holds the base folder's uninstaller while RemoveInstallFolders kept it (none when it is
    // not there); false, logged, when it cannot be held.
    bool HoldUninstaller(RemovalRun& run, std::unique_ptr<HeldFile>& uninstaller);
    // Holds the other names of the uninstaller that the older folder kept (run.keptNames);
    // false, logged, when one cannot be held.
    bool HoldKeptNames(RemovalRun& run, std::vector<KeptFile>& others);
    // True when the base folder holds nothing but the uninstaller and no other program keeps it
    // from being removed; logs why not.
    bool BaseFolderCanGo(RemovalRun& run);
    // Reads every uninstall entry, to be written again; false, logged, when one cannot be read.
    bool SaveUninstallEntries(RemovalRun& run, std::vector<SavedEntry>& saved);
    // Moves the held uninstaller into this copy's folder: 0 when moved, kUninstallerStays when
    // it cannot leave the install's volume that way (another volume, or this is no copy), else
    // the Win32 error; logs the outcome under step.
    unsigned long MoveUninstallerAside(RemovalRun& run, HeldFile& uninstaller, const std::string& step);
    // Moves the held uninstaller back into the base folder; logs the outcome under step.
    void MoveUninstallerBack(RemovalRun& run, HeldFile& uninstaller, const std::string& step);
    // Writes back the entries of saved that are gone, each with the values it had; logs it.
    void WriteEntriesBack(RemovalRun& run, const std::vector<SavedEntry>& saved);
    // Moves the held other names into this copy's folder (as "<folder's name>-<name>") and
    // removes each folder they emptied, with the link in its place; what cannot be moved
    // stays in others, and the index of a folder that stays or whose link stays is added to
    // pending, to go once the caller has ended.
    void MoveKeptNamesAside(RemovalRun& run, std::vector<KeptFile>& others, std::vector<size_t>& pending);
    // Waits for the waiting caller to end, then deletes every file held; false, logged, when the
    // caller still runs or a file cannot be deleted (what is left is the run-once cleanup's).
    bool DeleteHeldOnceCallerEnded(RemovalRun& run, std::vector<KeptFile>& held);

    // The run-once cleanup's steps (runoncecleanup.cpp).

    // True when the run-once cleanup can be written (checked before anything is removed);
    // logs why not.
    bool LeftoverCleanupCanBeWritten(RemovalRun& run);
    // Writes the per-user run-once command that finishes this uninstall at the next logon
    // should the run end before the base folder is gone; false, logged, when refused.
    bool WriteLeftoverCleanup(RemovalRun& run);
    // Deletes that command once nothing of the client is left (or the entries are back).
    void DeleteLeftoverCleanup(RemovalRun& run);
    // The run-once cleanup run from the folder its command names: starts its copy in the temp
    // folder and returns its outcome; counts a run whose copy cannot be started as failed.
    int32_t StartLeftoverCopyAndWait(UninstallLog& log, const std::wstring& ownFolder);
    // Counts a failed cleanup run in the record of the cleanup folder (UTF-16); true, logged,
    // when that gives up after ten failed runs, false, logged, when it runs again at the next
    // logon.
    bool CountFailedLeftoverRun(UninstallLog& log, const std::wstring& folder);
    // Removes the cleanup folder (UTF-16) the caller runs from once it has ended; logs what
    // became of it, kept when the caller still runs or the folder cannot go.
    void RemoveCleanupFolderOnceCallerEnded(UninstallLog& log, WaitingCaller& caller, const std::wstring& folder);

    // The look at leftovers (leftovers.cpp).

    // Whether an uninstall entry is there (there); false, logged, when they cannot be read.
    bool UninstallEntriesAreThere(RemovalRun& run, bool& there);
    // Whether every install folder there holds nothing but files of this program's bytes
    // (only), a folder that holds anything else logged with what it holds; false when this
    // program's file cannot be read or a folder cannot be looked at (logged where it cannot be
    // listed).
    bool FoldersHoldOnlyThisUninstaller(RemovalRun& run, bool& only);
    // Removes such folders with the links in their places and an empty vendor folder; false,
    // logged, when something stays.
    bool RemoveLeftoverFolders(RemovalRun& run);

    // What the removal's steps share (removalhelpers.cpp); none of these calls a step.

    // Logs a folder's removal that failed: with the program holding the entry where the system
    // names it, what of the other folders let go could not be put back ("; " and a description
    // for each kind), and whether anything was removed.
    void LogFolderFailure(RemovalRun& run, const std::string& step, const RemoveTreeError& error,
                          bool nothingRemoved, const std::string& othersNotPutBack = std::string());
    // Logs the folder's removal that the exception in hand ended: a RemoveTreeError as
    // LogFolderFailure does, any other by its text, with what of the other folders let go could
    // not be put back, or "nothing removed" where nothing was. Call only from inside a catch
    // handler.
    void LogFolderFailureInHand(RemovalRun& run, const std::string& step, bool nothingRemoved,
                                const std::string& othersNotPutBack = std::string());
    // Removes the link in the place of the install folder index, if any, once what it led to
    // is gone; false, logged, when it stays.
    bool RemoveFolderLinkOf(RemovalRun& run, size_t index);
    // Removes the install folder index once emptied, then the link in its place; false,
    // logged, when either stays.
    bool RemoveEmptiedInstallFolder(RemovalRun& run, size_t index);
    // The base install folder as the user sees it: the link in its place, if any.
    const std::string& BaseFolderName(const RemovalRun& run) const;
    // Removes the maker's folder, the base install folder's parent, when the uninstall left it
    // empty; the outcome goes to the log only.
    void RemoveVendorFolder(RemovalRun& run);

    // The first run (selfcopy.cpp).

    // Copies the installed uninstaller into a new private folder under the temp folder and
    // starts it there (with receiver, told to report to this run); fails, logged, when either
    // cannot be done.
    int32_t StartUninstallerCopy(OutcomeReceiver* receiver, UninstallLog& log);
    // True when no uninstall entry and no install folder of the client is there (checked where
    // every look succeeds).
    bool NothingIsInstalled();
    // The answer of a waiting first run that finds no entry and no install folder: 0 once the
    // links and the scheme are gone too (removed here, under the lock, where they are left),
    // 1603 when one stays, 1618 when another uninstall holds the lock.
    DWORD FinishWithNothingInstalled(UninstallLog& log);

    // The links and the registrations, looked at and removed (shortcuts.cpp, registrations.cpp).

    // Removes the desktop and Start menu links: what became of each.
    std::vector<LinkRemoval> RemoveLinks();
    // True when neither link is there (false also where a shell folder cannot be named or the
    // link's name cannot be looked at).
    bool LinksAreGone();
    // True when the URI scheme's key is not there (false also where it cannot be opened for
    // another reason).
    bool UriSchemeIsGone();
    // Removes the older generation's entry, then the client's, stopping at the first that stays.
    RegistryRemoval DeleteUninstallEntryKeys();
    // The uninstall entries' key names under the Uninstall key, in the order they are removed.
    std::vector<std::string> UninstallEntryNames();
    // Reads every uninstall entry there is with its values; false when one cannot be read.
    bool ReadUninstallEntries(std::vector<SavedEntry>& saved);
    // Writes every entry of saved that is gone again, with its values; wroteAny tells whether
    // any was. What could not be written ("<key>: error N (...)", joined by "; "), "" when all.
    std::string WriteUninstallEntriesBack(const std::vector<SavedEntry>& saved, bool& wroteAny);
    // Removes the URI scheme's key.
    RegistryRemoval DeleteUriSchemeKey();

    // The window callback of the quit broadcast (SendQuitToClients).
    virtual WNDENUMPROC QuitBroadcastCallback();
    // Creates the shell link object (CoCreateInstance).
    virtual HRESULT CreateShellLinkObject(IShellLinkW** link);
    // Asks the link object for its file-saving interface.
    virtual HRESULT QueryLinkPersistFile(IShellLinkW* link, IPersistFile** file);
};

// EnumWindows callback: posts WM_QUIT to the thread of every window of a running client.
// lParam points to the client's executable base name. Always returns TRUE.
BOOL CALLBACK SendQuitToClients(HWND window, LPARAM baseExeName);
