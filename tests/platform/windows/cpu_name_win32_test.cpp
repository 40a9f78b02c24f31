// The registry's CPU name on Windows, and the string reader behind it over a key of the test's own.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/cpu_name.h"

namespace trevik::platform {
namespace {

// A registry key under the current user that lives as long as the object. The process id in its
// name keeps two test processes running at once from sharing a key. Check ok() before storing
// values, since the setters use key_ without looking at ok_.
class TestKey {
 public:
  TestKey() {
    path_ = "Software\\trevik-platform-test-" + std::to_string(::GetCurrentProcessId());
    ok_ = ::RegCreateKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                            nullptr) == ERROR_SUCCESS;
  }
  ~TestKey() {
    // When the key was not created there is nothing to close or delete.
    if (!ok_) return;
    ::RegCloseKey(key_);
    ::RegDeleteKeyA(HKEY_CURRENT_USER, path_.c_str());
  }
  bool set_text(const char* name, const std::string& text) {
    // The size counts the terminating null, which REG_SZ data is stored with.
    return ::RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
  }
  bool set_number(const char* name, DWORD n) {
    return ::RegSetValueExA(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n) == ERROR_SUCCESS;
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  HKEY key_ = nullptr;
  bool ok_ = false;
  std::string path_;
};

TEST(WindowsCpuName, RegistryTextReadsStringValuesOnly) {
  TestKey key;
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key.set_text("name", "  Some CPU @ 3.0GHz"));
  ASSERT_TRUE(key.set_number("number", 7));
  ASSERT_TRUE(key.set_text("long", std::string(300, 'x')));
  // The leading spaces come back as stored, so any trimming is left to the caller.
  EXPECT_EQ(registry_text(false, key.path().c_str(), "name"), "  Some CPU @ 3.0GHz");
  EXPECT_EQ(registry_text(false, key.path().c_str(), "number"), "");
  EXPECT_EQ(registry_text(false, key.path().c_str(), "long"), "");  // more than the 256-byte buffer
  EXPECT_EQ(registry_text(false, key.path().c_str(), "missing"), "");
  // The first argument picks the root: false reads under the current user, true under the local
  // machine, where this path was not created.
  EXPECT_EQ(registry_text(true, key.path().c_str(), "name"), "");  // not under the machine's key
}

TEST(WindowsCpuName, TheSystemNamesItsFirstProcessor) {
  HKEY processor = nullptr;
  // Opening the key directly first separates a system that does not list its processor from a
  // reader that fails to find the name.
  const bool listed = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0,
                                      KEY_READ, &processor) == ERROR_SUCCESS;
  if (processor != nullptr) ::RegCloseKey(processor);
  ASSERT_TRUE(listed);
  EXPECT_FALSE(cpu_registry_name().empty());
}

}  // namespace
}  // namespace trevik::platform
