#include "platform/disk_kind.h"

#if defined(_WIN32)
#include <windows.h>
#include <winioctl.h>

#include <vector>

#include "platform/file.h"
#else
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#endif

namespace trevik::platform {

#if defined(_WIN32)

// The volume that holds the path, asked whether seeks cost it time (a spinning disk).
int rotational_disk(const std::string& path, std::string& description, const std::string& /*sys_root*/) {
  description.clear();
  const std::wstring wide = utf8_to_wide(path);
  if (::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) return -1;
  std::vector<wchar_t> volume(wide.size() + 2);
  if (!::GetVolumePathNameW(wide.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) return -1;
  std::wstring root(volume.data());
  if (!root.empty() && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
  // A drive letter's volume opens as \\.\C:; other mount points have no device name here.
  if (root.size() != 2 || root[1] != L':') return -1;
  const HANDLE device = ::CreateFileW((L"\\\\.\\" + root).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return -1;
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceSeekPenaltyProperty;
  query.QueryType = PropertyStandardQuery;
  DEVICE_SEEK_PENALTY_DESCRIPTOR penalty{};
  DWORD bytes = 0;
  const bool asked = ::DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &penalty,
                                       sizeof penalty, &bytes, nullptr) != 0 &&
                     bytes >= sizeof penalty;
  ::CloseHandle(device);
  if (!asked) return -1;
  description = wide_to_utf8(root);
  return penalty.IncursSeekPenalty ? 1 : 0;
}

#else

namespace {

// The first character of the attribute file: '0' or '1', else -1.
int read_flag(const std::filesystem::path& file) {
  std::ifstream in(file);
  char ch = 0;
  if (!(in >> ch)) return -1;
  return ch == '1' ? 1 : ch == '0' ? 0 : -1;
}

}  // namespace

int rotational_disk(const std::string& path, std::string& description, const std::string& sys_root) {
  description.clear();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path link = fs::path(sys_root) / "dev" / "block" /
                        (std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));
  fs::path device = fs::canonical(link, ec);
  if (ec) return -1;
  // A partition has no queue of its own: its disk is the folder above it.
  for (int up = 0; up < 2 && !device.empty(); ++up, device = device.parent_path()) {
    const int flag = read_flag(device / "queue" / "rotational");
    if (flag >= 0) {
      description = device.filename().string();
      return flag;
    }
  }
  return -1;
}

#endif

}  // namespace trevik::platform
