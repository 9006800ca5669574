// A visitor made of lambdas, one per alternative of a variant:
//
//   std::visit(Overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, value);
//
// An alternative without a lambda does not compile.
#pragma once

namespace mrvn {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace mrvn
