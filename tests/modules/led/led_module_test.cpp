/*
 * Drives the LED module through its command handler, its status and its capability, the way a
 * worker does. It covers refused single and batch host_led payloads and the locate, clear, effect
 * and effect_batch commands against fake Galax V2 boards. It also covers per-GPU refresh
 * diagnostics, one background detection shared by status calls, and the manifest ledBinary
 * fallback program with its argument filter and inherited descriptors. A fake GPU backend serves
 * the fixture's inventory, which tests push with sync_inventory after adding GPUs. The static
 * checks and the last test show that a module needs the process's LED state and its manifest
 * locks.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <type_traits>

#include "led_fixture.hpp"
#include "lib/panic.hpp"
#include "lib/unique_fd.hpp"
#include "modules/led/led_module.hpp"
#include "support/fake_gpu_backend.hpp"
#include "support/module_command.hpp"
#include "support/scoped_env.hpp"

namespace mrvn::led {
namespace {

// Adds a fake GPU backend and a root flag that the module reads through a lambda. Changing root
// between calls therefore changes what the next call sees.
class LedModuleTest : public LedFixture {
 protected:
  LedModuleTest() {
    // The inventory is still empty here; tests call sync_inventory after adding GPUs.
    backend->edit([this](auto& s) { s.inventory = inventory; });
  }

  void sync_inventory() {
    backend->edit([this](auto& s) { s.inventory = inventory; });
  }

  // Each call builds a new context over the fixture's manifest with an 8-message channel and empty
  // fields elsewhere.
  module::ModuleContextPtr context() {
    auto channel = rt::make_channel<module::WsMessage>(8);
    module::ModuleContext ctx{"node", {}, manifest, {}, {}, channel.sender, std::make_shared<rt::Notify>(), {},
                              rt::process_clock()};
    return std::make_shared<const module::ModuleContext>(std::move(ctx));
  }

  module::ModuleResult run(const std::string& command, const std::string& payload) {
    return test::handle_command(*module, command, json::Value::parse(payload), context());
  }
  // Returns the error text of a host_led call, for payloads that are expected to fail.
  std::string error(const std::string& payload) { return test::error_text(run("cmd:host_led", payload)); }

  // Writes the whole manifest again, so any earlier ledBinary is replaced.
  void set_led_binary(const std::string& value) {
    json::Value m = {{"image", ""}, {"dataRoot", "/var/lib/gpu-morvane"}, {"ledBinary", value}};
    std::ofstream(manifest) << m.dump();
  }

  std::shared_ptr<testing::FakeGpuBackend> backend = std::make_shared<testing::FakeGpuBackend>();
  bool root = true;
  // Declared after backend and root, which it captures; members are initialised in declaration
  // order.
  module::WorkerModulePtr module = new_led_module(backend, {led, [this] { return root; }});
};

TEST_F(LedModuleTest, SingleFormRefusals) {
  add_gpu(0);
  // GPU 1 has neither a board nor a PCI bus id.
  inventory.push_back(gpu_entry(1));
  inventory.back().pci_bus_id.reset();
  sync_inventory();
  struct Case {
    std::string payload;
    std::string error;
  };
  // 4294967296 is one past the largest 32-bit value and is refused like -1. The missing intent
  // prints as None. An intent key, even a null one, keeps the payload in the single form, so its
  // args do not reach the fallback program. A bare string fails at gpuIndex.
  const Case cases[] = {
      {R"({"intent": "locate"})", "bad payload: missing or invalid gpuIndex"},
      {R"({"gpuIndex": 4294967296, "intent": "locate"})", "bad payload: missing or invalid gpuIndex"},
      {R"({"gpuIndex": -1, "intent": "locate"})", "bad payload: missing or invalid gpuIndex"},
      {R"({"gpuIndex": 0})", "bad payload: intent must be \"locate\", \"clear\" or \"effect\", got None"},
      {R"({"gpuIndex": 0, "intent": "blink"})",
       "bad payload: intent must be \"locate\", \"clear\" or \"effect\", got Some(\"blink\")"},
      {R"({"gpuIndex": 0, "intent": "locate", "color": null})", "bad payload: locate color is fixed to static 80%-white"},
      {R"({"gpuIndex": 0, "intent": "effect"})", "bad payload: missing or invalid effect"},
      {R"({"gpuIndex": 7, "intent": "locate"})", "bad payload: unknown GPU index 7"},
      {R"({"gpuIndex": 1, "intent": "locate"})", "GPU 1 has no usable PCI bus id"},
      {R"({"intent": null, "args": ["x"]})", "bad payload: missing or invalid gpuIndex"},
      {R"("just text")", "bad payload: missing or invalid gpuIndex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(error(c.payload), c.error);
  }
  // No refused payload left a locate behind.
  EXPECT_TRUE(led->state.active_locates.empty());
}

TEST_F(LedModuleTest, BatchRefusals) {
  add_gpu(0);
  sync_inventory();
  std::string many = "[";
  // Builds [0,1,...,32], which is 33 indices, one over the limit.
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::to_string(i);
  many += "]";
  struct Case {
    std::string payload;
    std::string error;
  };
  // As these cases show, the first offending element decides the error: in [1, 1, -1] the second 1
  // is a duplicate before -1 is reached, while in [-1, -1] the first -1 is already invalid.
  const Case cases[] = {
      {R"({"intent": "effect_batch", "effect": "rainbow"})", "bad payload: missing or invalid gpuIndices"},
      {R"({"intent": "effect_batch", "gpuIndices": [], "effect": "rainbow"})",
       "bad payload: gpuIndices must contain between 1 and 32 GPUs"},
      {R"({"intent": "effect_batch", "gpuIndices": )" + many + R"(, "effect": "rainbow"})",
       "bad payload: gpuIndices must contain between 1 and 32 GPUs"},
      {R"({"intent": "effect_batch", "gpuIndices": [1, 1], "effect": "rainbow"})",
       "bad payload: gpuIndices must not contain duplicates"},
      {R"({"intent": "effect_batch", "gpuIndices": [1, 1, -1], "effect": "rainbow"})",
       "bad payload: gpuIndices must not contain duplicates"},
      {R"({"intent": "effect_batch", "gpuIndices": [-1, -1], "effect": "rainbow"})",
       "bad payload: invalid GPU index in gpuIndices"},
      {R"({"intent": "effect_batch", "gpuIndices": [0]})", "bad payload: missing or invalid effect"},
      {R"({"intent": "effect_batch", "gpuIndices": [0, 5], "effect": "rainbow"})", "bad payload: unknown GPU index 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(error(c.payload), c.error);
  }
}

TEST_F(LedModuleTest, LocateClearEffectAndBatchThroughTheModule) {
  auto d0 = add_gpu(0);
  add_gpu(1);
  sync_inventory();
  auto r = run("cmd:host_led", R"({"gpuIndex": 0, "intent": "locate"})");
  ASSERT_TRUE(r) << test::error_text(r);
  // Locate always uses the fixed 80% white: 0xcc is 204, and 204 / 255 = 0.8.
  EXPECT_EQ((*r)["color"], "cccccc");
  r = run("cmd:host_led", R"({"gpuIndex": 0, "intent": "clear"})");
  ASSERT_TRUE(r);
  // Clearing a locate that was set adds no note.
  EXPECT_FALSE(r->contains("note"));
  r = run("cmd:host_led", R"({"gpuIndex": 1, "intent": "effect", "effect": "rainbow", "speed": 50, "brightness": 1})");
  ASSERT_TRUE(r) << test::error_text(r);
  // A single effect is saved to the worker state.
  EXPECT_EQ((*r)["durable"], true);
  // The batch ignores the gpuIndex and color fields, and its results follow the order of
  // gpuIndices, so GPU 1 comes first.
  r = run("cmd:host_led",
          R"({"intent": "effect_batch", "gpuIndices": [1, 0], "gpuIndex": "ignored", "color": 1, )"
          R"("effect": "breathing", "colors": ["00ff00"], "speed": 0, "brightness": 100})");
  ASSERT_TRUE(r) << test::error_text(r);
  EXPECT_EQ((*r)["results"][0]["gpuIndex"], 1);
  EXPECT_EQ((*r)["results"][1]["ok"], true);
  // GPU 0's register 0x30 held 0x16 at setup and holds 0x02 after the batch.
  EXPECT_EQ(d0->regs[0x30], 0x02);
  // The batch replaced the earlier rainbow entry for GPU 1 instead of adding one, and added one
  // entry for GPU 0.
  EXPECT_EQ(state_file()["ledEffects"].size(), 2U);

  // A finished detection report is set in advance, so this status does not wait for one.
  led->discovery = led_report::LedDetectionReport{};
  const auto status = module->status(*context());
  ASSERT_TRUE(status);
  // lastEffects is ordered by GPU index, not by the batch's order.
  EXPECT_EQ((*status)["lastEffects"].dump(),
            R"([{"gpuIndex":0,"effect":{"effect":"breathing","colors":["00ff00"],"speed":0,"brightness":100}},)"
            R"({"gpuIndex":1,"effect":{"effect":"breathing","colors":["00ff00"],"speed":0,"brightness":100}}])");
}

TEST_F(LedModuleTest, RefreshAndDiagnostics) {
  add_gpu(0);
  inventory.push_back(gpu_entry(1));  // no adapter
  inventory.push_back(gpu_entry(2));
  inventory.back().pci_bus_id = "bad";
  sync_inventory();
  // The refresh takes no payload, so null is passed.
  auto r = run("cmd:host_led_refresh", "null");
  ASSERT_TRUE(r) << test::error_text(r);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["controllableGpus"].dump(), "[0]");
  const auto& diag = (*r)["gpuDiagnostics"];
  ASSERT_EQ(diag.size(), 3U);
  EXPECT_EQ(diag[0]["code"], "controllable");
  // Keys keep their order of insertion: the controllable entry starts with pciBdf and ends with
  // gpuIndex, while the failure entries start with gpuIndex.
  EXPECT_EQ(diag[0].items().begin().key(), "pciBdf");
  EXPECT_EQ((--diag[0].end()).key(), "gpuIndex");
  // GPU 1 was pushed without add_gpu, so sysfs has nothing for it.
  EXPECT_EQ(diag[1].dump(), R"({"gpuIndex":1,"pciBdf":"0000:02:00.0","code":"no_i2c_adapter",)"
                            R"("detail":"no GPU-owned i2c adapter was found in sysfs"})");
  // GPU 2's bus id "bad" cannot be parsed, so its entry has no pciBdf.
  EXPECT_EQ(diag[2].dump(), R"({"gpuIndex":2,"code":"no_pci_bus_id","detail":"GPU inventory has no usable PCI bus id"})");
  // The new card got the default preset.
  EXPECT_TRUE(led->state.last_effects.contains(0));
}

TEST_F(LedModuleTest, StatusStartsOneBackgroundDetection) {
  add_gpu(0);
  sync_inventory();
  std::unique_lock hold(led->session_mutex);  // keeps the detection waiting
  auto first = module->status(*context());
  ASSERT_TRUE(first);
  // The first status returns at once with discoveryPending while the detection waits on the held
  // session mutex.
  EXPECT_EQ(first->dump(), R"({"activeLocateGpus":[],"lastEffects":[],"discoveryPending":true})");
  EXPECT_TRUE(led->discovery_running.load());
  auto second = module->status(*context());
  // The second status sees the running detection and does not start another.
  EXPECT_EQ((*second)["discoveryPending"], true);
  hold.unlock();
  for (int i = 0; i < 500 && led->discovery_running.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(net->opened_total(), 2);  // one detection (and one preset), not two
  auto after = module->status(*context());
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["controllableGpus"].dump(), "[0]");
  // Once the detection has finished, status gives its result and no pending flag.
  EXPECT_FALSE(after->contains("discoveryPending"));
}

TEST_F(LedModuleTest, Capability) {
  struct Case {
    bool root;
    std::optional<std::string> led_binary;
    bool available;
    std::string detail;
  };
  const std::string native = "native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)";
  const std::string none = "unavailable: no native i2c RGB locate and no ledBinary configured";
  // A ledBinary made only of spaces counts as unset. As root, native i2c is reported whatever
  // ledBinary holds.
  const Case cases[] = {
      {true, std::nullopt, true, native},
      {false, std::nullopt, false, none},
      {false, "/usr/bin/led", true, "manifest ledBinary fallback (native i2c locate unavailable)"},
      {false, "  ", false, none},
      {true, "  ", true, native},
  };
  // Reading the manifest at every call, and through the process's manifest
  // snapshot (which follows every rewrite).
  const module::WorkerModulePtr with_snapshot =
      new_led_module(backend, {led, [this] { return root; }, std::make_shared<manifest::ManifestSummaryCache>()});
  // Both modules must give the same answers. One reads the manifest at each call; the other goes
  // through a summary cache that must follow each rewrite.
  for (const auto& reader : {module, with_snapshot}) {
    SCOPED_TRACE(reader == module ? "read at every call" : "through the snapshot");
    for (const auto& c : cases) {
      root = c.root;
      if (c.led_binary) {
        set_led_binary(*c.led_binary);
      } else {
        std::ofstream(manifest) << R"({"image": "", "dataRoot": "/x"})";
      }
      const auto cap = reader->capability(*context());
      EXPECT_EQ(cap.name, "led");
      EXPECT_EQ(cap.available, c.available);
      EXPECT_EQ(cap.detail, c.detail);
    }
  }
  // The last case left root true, so the process runtime alone is what makes the capability
  // unavailable here.
  test::ScopedEnv env;
  env.set("MRVN_ENGINE_RUNTIME", "process");
  const auto cap = module->capability(*context());
  EXPECT_FALSE(cap.available);
  EXPECT_EQ(cap.detail, "i2c controls unavailable in process runtime");
}

TEST_F(LedModuleTest, FallbackProgram) {
  const auto script = dir.path() / "led.sh";
  // The script prints its arguments, writes to stderr, reports whether it could read a line of
  // input, and exits with 3.
  std::ofstream(script) << "#!/bin/sh\necho \"args:$*\"\necho oops >&2\nread x && echo got-input\nexit 3\n";
  ::chmod(script.c_str(), 0755);
  set_led_binary(script.string());
  auto r = run("cmd:host_led", R"({"args": ["--color=#ff0000", 5, "a_b.c,d"]})");
  ASSERT_TRUE(r) << test::error_text(r);
  // The number 5 is dropped from the arguments, the read got no line, and exit code 3 comes back
  // as ok:false with the code rather than as an error.
  EXPECT_EQ(r->dump(), R"({"ok":false,"code":3,"stdout":"args:--color=#ff0000 a_b.c,d\n","stderr":"oops\n"})");

  // The filter refuses spaces, '/', an empty string and a 65-character argument. The first call
  // shows that '#', '=', '-', '_', '.' and ',' pass.
  EXPECT_EQ(error(R"({"args": ["has space"]})"), "bad payload: led argument contains characters that are not allowed");
  EXPECT_EQ(error(R"({"args": ["a/b"]})"), "bad payload: led argument contains characters that are not allowed");
  EXPECT_EQ(error(R"({"args": [""]})"), "bad payload: led argument contains characters that are not allowed");
  EXPECT_EQ(error(R"({"args": [")" + std::string(65, 'a') + R"("]})"),
            "bad payload: led argument contains characters that are not allowed");
  set_led_binary("   ");
  // A ledBinary of only spaces is treated as not configured.
  EXPECT_EQ(error(R"({"args": []})"), "capability unavailable: no ledBinary configured in the manifest");
  set_led_binary((dir.path() / "missing").string());
  // args given as a string is not refused before exec is tried, and the exec failure carries the
  // errno text.
  EXPECT_EQ(error(R"({"args": "x"})"), "failed to exec led binary: No such file or directory (os error 2)");
  std::filesystem::remove(manifest);
  // Without a manifest the command fails before anything is run.
  EXPECT_TRUE(error(R"({"args": []})").starts_with("cannot read manifest: "));
}

TEST_F(LedModuleTest, FallbackProgramInheritsOnlyItsStandardDescriptors) {
  // Descriptors without close-on-exec, as Asio opens its sockets.
  UniqueFd connected(::socket(AF_INET, SOCK_STREAM, 0));
  UniqueFd listening(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listening.get(), 1), 0);
  // A plain file as well, so a descriptor that is not a socket is covered too.
  UniqueFd file(::open(manifest.c_str(), O_RDONLY));
  ASSERT_TRUE(connected && listening && file);

  const auto script = dir.path() / "led-fds.sh";
  // The script checks which descriptor numbers, passed as arguments, are open in its own fd table,
  // and lists that table on stderr for the failure message.
  std::ofstream(script) << "#!/bin/sh\nfor n in \"$@\"; do [ -e /proc/$$/fd/$n ] && echo \"open:$n\"; done\n"
                           "ls /proc/$$/fd >&2\nexit 0\n";
  ::chmod(script.c_str(), 0755);
  set_led_binary(script.string());
  json::Value payload = json::Value::object();
  payload["args"] = json::Value::array();
  for (const int fd : {0, 1, 2, connected.get(), listening.get(), file.get()}) {
    payload["args"].push_back(std::to_string(fd));
  }
  auto r = run("cmd:host_led", payload.dump());
  ASSERT_TRUE(r) << test::error_text(r);
  // Only 0, 1 and 2 are open in the child; the two sockets and the manifest file are not.
  EXPECT_EQ((*r)["stdout"], "open:0\nopen:1\nopen:2\n") << "the child's descriptors: " << (*r)["stderr"];
}

// The LED state holds the node manifest's locks, which every writer of the
// manifest and the worker state in the process shares: a module with a
// state of its own would save durable effects under a private lock table.
// Leaving the state (or its locks) out does not compile; a null one is
// refused where it is handed in.
static_assert(!std::is_default_constructible_v<LedModuleOptions>);
static_assert(!std::is_constructible_v<LedSharedState, rgb::RgbHostPtr>);

// A null LED state and null manifest locks are both refused with Panic at construction, not at
// first use.
TEST(LedModuleSetup, AModuleWithoutTheProcesssLedStateIsRefusedWhereItIsBuilt) {
  const LedSharedStatePtr no_state;
  // Only shared is named here; the other options keep their defaults.
  EXPECT_THROW(new_led_module(nullptr, LedModuleOptions{.shared = no_state}), Panic);
  const manifest::ManifestLocksPtr no_locks;
  EXPECT_THROW(new_led_shared_state(no_locks, rt::process_clock()), Panic);
}

}  // namespace
}  // namespace mrvn::led
