#pragma once

#include <functional>

namespace Utils::internal {

// Whether T is a std::function, the one class type of callable that can be empty.
template <class T>
inline constexpr bool isStdFunction = false;
template <class R, class... A>
inline constexpr bool isStdFunction<std::function<R(A...)>> = true;

}  // namespace Utils::internal
