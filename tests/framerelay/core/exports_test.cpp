// The built shared object: its interface version and exactly the C functions it exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

const std::set<std::string> kExported = {
    "fr_abi",
    "fr_now_ns",
    "fr_init",
    "fr_shutdown",
    "fr_ring_create",
    "fr_ring_grow",
    "fr_ring_destroy",
    "fr_ring_generation",
    "fr_ring_slot_in_use",
    "fr_surface_bytes",
    "fr_copy_enqueue",
    "fr_drain",
    "fr_crc8",
    "fr_crc32",
    "fr_readback",
    "fr_get_stats",
    "fr_device_name",
    "fr_device_info_get",
    "fr_activity",
    "fr_process_handle_count",
    "fr_mon_start",
    "fr_mon_stop",
    "fr_mon_take_attach",
    "fr_mon_open_peer",
    "fr_mon_close_peer",
    "fr_mon_export",
    "fr_mon_peer_state",
    "fr_client_attach",
    "fr_client_detach",
    "fr_client_add_handles",
    "fr_client_ring_state",
    "fr_client_surface",
    "fr_client_use_begin",
    "fr_client_use_end",
    "fr_client_drop",
    "fr_client_list",
    "fr_client_get_stats",
    "fr_test_source_create",
    "fr_test_source_free",
    "fr_client_test_surface",
    "fr_client_test_surface_free",
    "fr_debug_readback_osr",
};

// Names of the symbols the object defines in its dynamic symbol table.
std::set<std::string> definedDynamicSymbols(const char* path) {
  std::set<std::string> names;
  std::string cmd = std::string("nm -D --defined-only '") + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return names;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::istringstream in(line);
    std::string addr, type, name;
    if (in >> addr >> type >> name) names.insert(name);
  }
  pclose(p);
  return names;
}

TEST(SharedObject, ExportsExactlyTheFortyTwoFunctions) {
  ASSERT_EQ(kExported.size(), 42u);
  std::set<std::string> names = definedDynamicSymbols(FR_SHARED_LIBRARY_PATH);
  ASSERT_FALSE(names.empty()) << "nm found nothing in " << FR_SHARED_LIBRARY_PATH;
  EXPECT_EQ(names, kExported);
}

TEST(SharedObject, LoadsAndAnswersItsInterfaceVersion) {
  void* lib = dlopen(FR_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const std::string& name : kExported) EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
  auto abi = reinterpret_cast<int (*)()>(dlsym(lib, "fr_abi"));
  ASSERT_NE(abi, nullptr);
  EXPECT_EQ(abi(), 4);
  auto crc32 =
      reinterpret_cast<uint32_t (*)(const uint8_t*, int, uint32_t)>(dlsym(lib, "fr_crc32"));
  ASSERT_NE(crc32, nullptr);
  EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>("123456789"), 9, 0), 0xCBF43926u);
  // The C++ internals stay inside.
  EXPECT_EQ(dlsym(lib, "_ZN2fr11makeBackendEv"), nullptr);
}

}  // namespace
