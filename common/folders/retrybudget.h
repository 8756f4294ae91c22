#pragma once
// The wall-clock allowance for retrying deletes that another program's hold refuses.

#include <mutex>

// The wall-clock allowance within which deletes refused because another program holds the
// entry for a moment (a virus scanner or indexer: a sharing violation or access denied) are
// tried again after pauses. It runs from the first refusal, whichever thread meets it, so
// threads pausing at once share it; one allowance may be shared by several removals.
class RetryBudget {
public:
    explicit RetryBudget(unsigned long totalMs) : m_totalMs(totalMs) {}
    // Grants a pause of up to wantedMs within the allowance (its clock starts at the first
    // call): the pause to take, 0 once the allowance is over.
    unsigned long Take(unsigned long wantedMs) noexcept;
    // The time during which at least one granted pause was under way (0 before any): pauses
    // taken at once on several threads count once, so it is at most the allowance.
    unsigned long SpentMs() const noexcept;

private:
    const unsigned long m_totalMs;
    mutable std::mutex m_lock;
    unsigned long long m_startMs = 0;   // the tick count of the first call, 0 before
    unsigned long long m_endMs = 0;     // the tick count the latest pause ends at
    unsigned long long m_pausedMs = 0;  // the union of the pauses granted
    unsigned long m_lastThread = 0;     // the thread whose pause ends latest
};
