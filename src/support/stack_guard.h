#pragma once
// Stack-depth guard for recursive code.
//
// Recursion driven by user input (nested OpenQASM blocks and expressions, nested control-flow
// bodies, contraction trees, partition recursion) asks `stack_has_room()` before descending and
// fails with its ordinary error ("nested too deeply") when the calling thread's stack is nearly
// used up. The thread's stack bounds are read once per thread; each check is one comparison of
// the current frame address against the low end of the stack plus a reserve.
//
// Fixed depth limits stay where they are; this guard covers threads whose stacks are smaller
// than those limits assume (Python threads after `threading.stack_size(262144)`, worker threads
// of other hosts) and frames made larger by sanitizers.
#include <cstddef>

namespace orvek {

// Bytes kept free below the deepest checked frame: enough for the unchecked calls a recursive
// routine makes between two checks (formatting a message, allocating, a few helper frames).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kStackReserve = 256 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr std::size_t kStackReserve = 256 * 1024;
#else
inline constexpr std::size_t kStackReserve = 64 * 1024;
#endif
#else
inline constexpr std::size_t kStackReserve = 64 * 1024;
#endif

// Bytes of stack left between the caller's frame and the low end of the thread's stack, or
// SIZE_MAX when the bounds cannot be read (then every check passes and the fixed limits alone
// apply).
std::size_t stack_remaining();

// True when more than `reserve` bytes of stack remain below the caller's frame.
bool stack_has_room(std::size_t reserve = kStackReserve);

}  // namespace orvek
