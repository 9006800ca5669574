// Points MRVN_IDENTITY_DIR and MRVN_MACHINE_ID_FILE into a fresh temporary
// directory for one test and restores them afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/subprocess.hpp"

namespace mrvn::testing {

// Each test sees both variables pointing inside dir_, a TempDir owned by this fixture instance.
// SetUp captures the values they had before and TearDown puts them back, so a variable that was
// unset before the test is unset again afterwards rather than left empty.
class IdentityEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    save("MRVN_IDENTITY_DIR", saved_dir_);
    save("MRVN_MACHINE_ID_FILE", saved_id_);
    ::setenv("MRVN_IDENTITY_DIR", dir_.file("identity").c_str(), 1);
    ::setenv("MRVN_MACHINE_ID_FILE", dir_.file("etc/machine-id").c_str(), 1);
  }
  void TearDown() override {
    restore("MRVN_IDENTITY_DIR", saved_dir_);
    restore("MRVN_MACHINE_ID_FILE", saved_id_);
  }
  std::string identity_file(const std::string& name) const { return dir_.file("identity/" + name); }

  TempDir dir_;

 private:
  // Leaves the slot empty when the variable is unset; restore reads an empty slot as a request to
  // unset the variable.
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> saved_dir_;
  std::optional<std::string> saved_id_;
};

}  // namespace mrvn::testing
