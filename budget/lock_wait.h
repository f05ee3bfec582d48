// Build setting: how long a command waits for the store's lock, in all,
// however often other commands replace the store meanwhile.
#pragma once

#if !defined(BUDGET_LOCK_WAIT_MS)
#error "the wait for the store's lock is set by the build"
#endif

namespace budget {

inline constexpr int lock_wait_ms = BUDGET_LOCK_WAIT_MS;
static_assert(lock_wait_ms > 0);

}  // namespace budget
