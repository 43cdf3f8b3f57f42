// Result<T, E>: a value or an error, never an exception across layers.
#pragma once

#include <boost/system/result.hpp>
#include <exception>

namespace ostrel {

template <class T, class E>
using Result = boost::system::result<T, E>;

// Reading the value of a Result that holds an error is a bug: it throws this.
struct BadResultAccess : std::exception {
  const char* what() const noexcept override { return "value() of a Result holding an error"; }
};

// Found by argument-dependent lookup for every error type of this namespace,
// so that Result<T, E>::value() compiles.
template <class E>
[[noreturn]] void throw_exception_from_error(const E&, const boost::source_location&) {
  throw BadResultAccess{};
}

}  // namespace ostrel
