// The retry allowance's clock: pauses granted within it and the time they covered.
#include "retrybudget.h"

#include <windows.h>

#include <algorithm>

unsigned long RetryBudget::Take(unsigned long wantedMs) noexcept {
    const ULONGLONG now = GetTickCount64();
    const std::lock_guard<std::mutex> guard(m_lock);
    if (m_startMs == 0) m_startMs = now;
    const ULONGLONG end = m_startMs + m_totalMs;
    if (now >= end) return 0;
    const unsigned long granted = static_cast<unsigned long>(std::min<ULONGLONG>(wantedMs, end - now));
    const ULONGLONG pauseEnd = now + granted;
    const unsigned long thread = GetCurrentThreadId();
    // The latest pause is over when the thread that took it asks again, whatever the clock's
    // rounding says; another thread's pause still under way is counted once.
    if (thread == m_lastThread || now >= m_endMs) {
        m_pausedMs += granted;
    } else if (pauseEnd > m_endMs) {
        m_pausedMs += pauseEnd - m_endMs;
    }
    if (pauseEnd >= m_endMs) {
        m_endMs = pauseEnd;
        m_lastThread = thread;
    }
    return granted;
}

unsigned long RetryBudget::SpentMs() const noexcept {
    const std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<unsigned long>(std::min<unsigned long long>(m_pausedMs, m_totalMs));
}
