#pragma once
// How the first run and its copy work together: the copy's private folder, the outcome channel
// of a first run that waits ("-copy -wait"), and the lock that lets one uninstall run at a time.

#include <windows.h>

#include <string>
#include <vector>

#include "win/uniquehandles.h"

// Exit codes of the first run. Without "-wait" it always ends with kExitNotWaited.
constexpr DWORD kExitCompleted = 0;
constexpr DWORD kExitNotWaited = 1;
constexpr DWORD kExitFailed = 1603;
constexpr DWORD kExitAnotherUninstallRunning = 1618;

// The switch on the copy's command line that names a waiting first run, followed by its
// process id, the outcome pipe's handle and the first run's process handle (both inherited).
constexpr char kCallerSwitch[] = "-caller";

// The switch of the run-once cleanup a waited uninstall leaves for the next logon, and its exit
// codes: done (the system then deletes its command), or to be run again at the next logon.
constexpr char kLeftoverSwitch[] = "-leftover";
constexpr DWORD kExitLeftoverDone = 0;
constexpr DWORD kExitLeftoverAgain = 1;

// What MoveUninstallerAside answers when the uninstaller cannot leave the install's volume by a
// move: it stays until the waiting caller has ended.
constexpr unsigned long kUninstallerStays = 0xFFFFFFFFUL;

// Makes a new folder under tempFolder (UTF-16, with or without its trailing separator) that only
// the current user, SYSTEM and the administrators can use, with a name no other program can
// guess; empty when it cannot be made.
std::wstring CreatePrivateCopyFolder(const std::wstring& tempFolder);

// Makes a new folder for the program the run-once cleanup runs, directly in the user's local
// application-data folder (no cleaner of temporary files removes it, and a log-off does not),
// with the access list and kind of name of CreatePrivateCopyFolder; empty when it cannot be made.
std::wstring CreateCleanupFolder();

// True when folder (UTF-16) is one CreateCleanupFolder names: directly in the user's local
// application-data folder, its prefix and 32 lowercase hex digits.
bool IsCleanupFolder(const std::wstring& folder);

// Every folder CreateCleanupFolder made that is there (never a link).
std::vector<std::wstring> CleanupFolders();

// The length of a folder's path that CreateCleanupFolder makes; 0 when the local
// application-data folder cannot be named.
size_t CleanupFolderPathLength();

// This program's own file (UTF-16); empty when the system cannot say.
std::wstring ThisProgramPath();

// The private folder this program runs from (UTF-8), when it is a copy's folder directly in the
// temp folder; empty otherwise.
std::string CopyFolderOfThisProgram();

// The folder that holds the install root, the base install folder's (UTF-8) grandparent
// (UTF-16), where earlier versions moved an installed uninstaller aside; empty when the base
// folder has no grandparent.
std::wstring InstallRootParent(const std::string& utf8BaseFolder);

// Removes the folders of earlier copies (and the folders an installed uninstaller was moved
// aside into) under folder that are more than ten minutes old, as far as they can go (a copy
// still running keeps its own): only folders named as this program names them, never a link.
void RemoveEarlierCopyFolders(const std::wstring& folder);

// The first run's end of the outcome channel: a pipe whose write end and a handle on this
// process are inherited by the copy only.
class OutcomeReceiver {
public:
    // Creates the pipe and the handles; Ready() is false when any of them cannot be made.
    OutcomeReceiver() noexcept;
    bool Ready() const noexcept { return m_read && m_write && m_self; }
    // The arguments that tell the copy about this run: "-caller <id> <pipe> <process>".
    std::wstring CopyArguments() const;
    // The handles the copy must inherit (for PROC_THREAD_ATTRIBUTE_HANDLE_LIST).
    HANDLE InheritedHandles(size_t index) const noexcept {
        return index == 0 ? m_write.get() : m_self.get();
    }
    // Drops this run's write end once the copy holds its own, so that the copy's end alone
    // keeps the pipe open.
    void ReleaseCopysEnd() noexcept { m_write.reset(); }
    // Waits for the copy's outcome: the exit code it reports, or kExitFailed when the copy
    // ends (killed, crashed) without reporting, which ends the pipe at once.
    DWORD WaitForOutcome() noexcept;

private:
    tavrene::UniqueHandle m_read;
    tavrene::UniqueHandle m_write;
    tavrene::UniqueHandle m_self;
};

// Starts program in folder, its command line the quoted program, leadingArguments and, with a
// receiver, the arguments that name its two handles, which the program inherits (and no other
// handle); out of the caller's job where the job allows it. A start that broke off on its way
// (the new process ended while it was set up, the program file held) is tried twice more.
// Empty, with the last error set, when the process cannot be created.
tavrene::UniqueHandle StartCopy(const std::wstring& program, const std::wstring& folder, OutcomeReceiver* receiver,
                                const std::wstring& leadingArguments);

// The copy's side of a waiting first run, read from its command line.
class WaitingCaller {
public:
    // Reads "-caller <id> <pipe> <process>" from the command line; Present() is false when the
    // switch is absent, Valid() false when it is there but its handles are not a pipe and the
    // process of that id (the copy then removes nothing).
    explicit WaitingCaller(const std::string& commandLine) noexcept;
    bool Present() const noexcept { return m_present; }
    bool Valid() const noexcept { return m_pipe && m_process; }
    DWORD ProcessId() const noexcept { return m_processId; }
    // Sends the outcome (one of the first run's exit codes), once; false when the first run is
    // gone.
    bool Report(DWORD exitCode) noexcept;
    // True once an outcome was sent (or tried).
    bool Reported() const noexcept { return m_reported; }
    // The file the first run's process runs from (UTF-16); empty when the system cannot say.
    std::wstring ProgramPath() const;
    // Waits up to timeoutMs for the first run's process to end; true when it has.
    bool WaitForEnd(DWORD timeoutMs) noexcept {
        return m_process && WaitForSingleObject(m_process.get(), timeoutMs) == WAIT_OBJECT_0;
    }

private:
    bool m_present = false;
    bool m_reported = false;
    DWORD m_processId = 0;
    tavrene::UniqueHandle m_pipe;
    tavrene::UniqueHandle m_process;
};

// The per-user lock held by a copy for its whole removal: a file in the user's local
// application-data folder held open without sharing, in every session of the user alike, and
// deleted as its handle closes (also when the process is cut off).
class UninstallLock {
public:
    // Takes the lock if no other uninstall of this user holds it; never waits for a holder (a
    // file pending deletion, which a holder letting go leaves for a moment, is tried again for
    // up to 150 ms).
    UninstallLock() noexcept;
    UninstallLock(const UninstallLock&) = delete;
    UninstallLock& operator=(const UninstallLock&) = delete;
    // True when another uninstall holds the lock (also when the file is still refused as
    // pending deletion after those tries). False when held, and when no lock could be made at
    // all (no local application-data folder, a folder that refuses the file with nothing at its
    // name, or a link or a second name at the lock's name): the removal then runs unlocked, as
    // it would without one.
    bool Busy() const noexcept { return m_busy; }
    bool Held() const noexcept { return m_held; }
    // True when another uninstall holds the lock now; takes nothing and never waits for a holder
    // (tries a file pending deletion again as the constructor does; a file left at the lock's
    // name by an uninstall that was cut off does not count).
    static bool HeldByAnother() noexcept;

private:
    tavrene::UniqueHandle m_file;
    bool m_held = false;
    bool m_busy = false;
};

// The lock file's full path for the current user; empty when the folder cannot be named.
std::wstring UninstallLockPath();
