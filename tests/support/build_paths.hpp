#pragma once

// Paths of the build and source trees that test and benchmark programs use
// at run time. Each program defines the ones it needs in a generated unit
// (mrvn_build_paths in CMake); a program that uses one it did not define
// fails to link.
namespace mrvn::build_paths {

// tests/modules/staging/runtime: the engine stand-in script.
extern const char standin_dir[];
// tests/services: the scripts that start and restart private services.
extern const char services_dir[];
// The NVML stand-in: its directory, the library, and one without an entry point.
extern const char fake_nvml_dir[];
extern const char fake_nvml_library[];
extern const char fake_nvml_partial_library[];
// CUDA stand-ins: one of an old driver, one without an entry point.
extern const char fake_cuda_old[];
extern const char fake_cuda_partial[];
// Programs of the build tree.
extern const char download_child[];
extern const char launch_child[];
extern const char worker_bin[];
// The static program that tries to change the model cache from inside an engine container.
extern const char engine_hub_probe[];
// The release key probe (tests/handover) and the objcopy that stamps keys.
extern const char pubkey_probe[];
extern const char objcopy_command[];
// The tree's README, whose examples tests read.
extern const char readme_file[];
// The build identity script and the cmake that runs it.
extern const char cmake_command[];
extern const char build_info_script[];

}  // namespace mrvn::build_paths
