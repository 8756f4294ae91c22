#pragma once
// A lock and a condition on the system's slim reader/writer lock, which waits without a kernel
// object (under Wine, without a call to its server, where a contended std::mutex of this
// runtime makes two).

#include <windows.h>

#include <mutex>

namespace tavrene {

// An exclusive lock for std::lock_guard and std::unique_lock.
class SlimLock {
public:
    SlimLock() = default;
    SlimLock(const SlimLock&) = delete;
    SlimLock& operator=(const SlimLock&) = delete;
    void lock() noexcept { AcquireSRWLockExclusive(&m_lock); }
    void unlock() noexcept { ReleaseSRWLockExclusive(&m_lock); }
    PSRWLOCK native() noexcept { return &m_lock; }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
};

// A condition to wait on while holding a SlimLock.
class SlimCondition {
public:
    SlimCondition() = default;
    SlimCondition(const SlimCondition&) = delete;
    SlimCondition& operator=(const SlimCondition&) = delete;
    void notify_one() noexcept { WakeConditionVariable(&m_condition); }
    void notify_all() noexcept { WakeAllConditionVariable(&m_condition); }
    // Waits, the lock let go meanwhile, until ready() holds.
    template <class Ready>
    void wait(std::unique_lock<SlimLock>& guard, Ready ready) {
        while (!ready()) SleepConditionVariableSRW(&m_condition, guard.mutex()->native(), INFINITE, 0);
    }

private:
    CONDITION_VARIABLE m_condition = CONDITION_VARIABLE_INIT;
};

}  // namespace tavrene
