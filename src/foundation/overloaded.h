// overloaded: a set of lambdas as one visitor for std::visit, so that a
// variant's alternatives are handled by type, with a compile error for one
// left out.
#pragma once

namespace quarvel {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for clang before 17, which deduces no aggregate's arguments.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace quarvel
