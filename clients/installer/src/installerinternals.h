#pragma once
// Names and helpers that several files of the Windows client installer share.

#include <Poco/Exception.h>

#include <exception>
#include <string>

#include "clientinstallerwindows.h"

inline constexpr char kRootFolderName[] = "Tavrene";
inline constexpr char kPreviousGenerationFolderName[] = "VantorelClient_V2";
inline constexpr char kUninstallerName[] = "uninstall.exe";
inline constexpr char kUninstallerFileName[] = "\\uninstall.exe";
inline constexpr wchar_t kWideUninstallerName[] = L"uninstall.exe";
inline constexpr char kLinkName[] = "Vantorel Client";
// How long a removal that leaves the uninstaller to the end waits for the waiting caller to end.
inline constexpr unsigned long kCallerEndWaitMs = 60000;

// The text of the exception in hand, for the outcome log (the dependency's exceptions keep
// their details apart from what()); call only from inside a catch handler.
inline std::string CurrentExceptionText() {
    try {
        throw;
    } catch (const Poco::Exception& error) {
        return error.displayText();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return std::string();
    }
}

// Removes the folder (UTF-8) when it is empty, never through a link, and logs the outcome under
// step; anything in it, or a link in its place, keeps it. True when it is gone or was not there.
bool RemoveFolderIfEmpty(const std::string& step, const std::string& folder, UninstallLog& log);

// The programs the system names as holding the entry (UTF-8 path), for the log: "held by" and
// each name with its process id, or "holder unknown" where the system names none.
std::string HoldersText(const std::string& utf8Path);

// The cleanup folder that program (UTF-16) lies directly in; empty when it lies in no cleanup
// folder.
std::wstring CleanupFolderOf(const std::wstring& program);

// The error string of a link that is not removed (missing, or not deleted).
const char* LinkFailureMessage(const ClientInstaller::LinkRemoval& link);
