#pragma once

// Compile-time tests of a job's callable that the manager's templates use: empty-able
// callables, coroutine jobs, and the assertion that says why a call does not compile.

#include <functional>

#include "threadmanager/concurrency/task.h"

namespace Utils::internal {

// Whether T is a std::function, the one class type of callable that can be empty.
template <class T>
inline constexpr bool isStdFunction = false;
template <class R, class... A>
inline constexpr bool isStdFunction<std::function<R(A...)>> = true;

// Whether a callable's result makes it a coroutine job.
template <class T>
inline constexpr bool isTask = false;
template <class T>
inline constexpr bool isTask<Concurrency::task<T>> = true;

// False for every T, and dependent on it: a static_assert of it fails only where the template
// that holds it is instantiated, which is how a call that must not compile says why.
template <class T>
inline constexpr bool rejected = false;

}  // namespace Utils::internal
