#pragma once
// The outcome log of the uninstall's runs: %TEMP%\tav_cli_uninstall.log, plain UTF-8 text,
// one line per step of each run, kept to the most recent runs.

#include <string>

#include "win/uniquehandles.h"

class UninstallLog {
public:
    // Opens the log for one run (its name, as "copy" or "removal"), first cutting it down to
    // the most recent runs when it has grown past kLogTrimBytes, and writes the run's first
    // line. A log that cannot be opened, whose name is a link or a second name of another file,
    // or whose owner is neither the user, SYSTEM nor the administrators, stays unwritten; nothing
    // here ever throws.
    explicit UninstallLog(const char* run) noexcept;
    UninstallLog(const UninstallLog&) = delete;
    UninstallLog& operator=(const UninstallLog&) = delete;

    // Appends "<local time> <run>[<process id>] <step>: <result>"; a failed write is lost. Waits
    // up to 2 s for the log's lock (not at all while the last wait was in vain) and drops the
    // line when another program keeps it; the next line written then says how many were dropped.
    void Step(const std::string& step, const std::string& result) noexcept;
    // Appends a failed step with the Win32 error's code and text, what else is known of it
    // (context), and the path concerned, last (any may be absent: 0, empty).
    void Failure(const std::string& step, unsigned long win32Error, const std::string& utf8Path,
                 const std::string& detail = std::string(),
                 const std::string& context = std::string()) noexcept;

private:
    tavrene::UniqueHandle m_file;    // read and write: the lock and the trim
    tavrene::UniqueHandle m_append;  // append only: the lines
    std::string m_run;
    unsigned long m_droppedLines = 0;  // since the last line written
    bool m_lockRefused = false;        // the last wait for the lock was in vain
};

// The log grows to this size before a run cuts it down to its last kLogKeepBytes or fewer,
// starting at the first line of a run.
constexpr unsigned long kLogTrimBytes = 48 * 1024;
constexpr unsigned long kLogKeepBytes = 16 * 1024;

// The log's full path (UTF-16); empty when the temp folder cannot be named.
std::wstring UninstallLogPath();

// "error CODE (the system's text for it)", the text left out when the system has none.
std::string Win32ErrorText(unsigned long win32Error);
