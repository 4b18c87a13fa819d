#pragma once

// What the layer accepts as a callable that it stores and calls with no argument.

#include <functional>
#include <stdexcept>
#include <type_traits>

namespace Concurrency::internal {

// A callable that the layer stores as a decayed copy and calls with no argument: a task body, a
// cancellation callback.
template <class F>
concept NullaryCallable = std::is_invocable_v < std::decay_t<F>
& > ;

template <class F>
struct IsStdFunction : std::false_type {};
template <class Signature>
struct IsStdFunction<std::function<Signature>> : std::true_type {};

// Throws std::invalid_argument for a callable that holds nothing to call: an empty
// std::function or a null pointer. Every other callable counts as callable. The calls that
// take a callable refuse an empty one at once, not later where it would be called.
template <class F>
void refuseEmpty(const F& callable, const char* what) {
  if constexpr (std::is_pointer_v<F> || std::is_member_pointer_v<F> || IsStdFunction<F>::value) {
    if (callable == nullptr) throw std::invalid_argument(what);
  }
}

}  // namespace Concurrency::internal
