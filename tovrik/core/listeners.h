#pragma once
// Listener lists of the document model: listeners run synchronously in registration
// order over a copy of the list; subscribing returns the function that unsubscribes.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tovrik {

using Unsubscribe = std::function<void()>;

template <class F>
using ListenerList = std::vector<std::pair<std::uint64_t, F>>;

// Appends the listener under a fresh token; the returned function removes it again
// (and does nothing once it is gone). The list must outlive the returned function's use.
template <class F>
Unsubscribe add_listener(ListenerList<F>& list, std::uint64_t& next_token, F listener) {
  const std::uint64_t token = next_token++;
  list.emplace_back(token, std::move(listener));
  return [&list, token] {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == token; });
    if (it != list.end()) list.erase(it);
  };
}

}  // namespace tovrik
