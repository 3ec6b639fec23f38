// A value or an error message, returned across layer boundaries instead of throwing.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zrt {

struct Error {
    std::string message;
};

// E is the error's type: a layer whose callers act on the kind of failure gives its own.
template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const { return std::get<1>(state_); }

private:
    std::variant<T, E> state_;
};

// Success without a value.
struct Done {};
using Status = Result<Done>;

inline Status ok() { return Done{}; }

}  // namespace zrt
