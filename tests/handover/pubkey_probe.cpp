// Prints embedded_update_public_key(), or "none".
#include <cstdio>

#include "handover/release_key.hpp"

// Prints the update public key embedded in the executable, or "none" when there is none.
int main() {
  const auto key = mrvn::handover::embedded_update_public_key();
  std::printf("%s\n", key ? key->c_str() : "none");
  return 0;
}
