#pragma once
// A visitor made of lambdas, for std::visit over the message and error variants.
namespace support {

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace support
