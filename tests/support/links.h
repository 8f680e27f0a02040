// Symbolic links for tests of devices that come and go behind one path.
#pragma once

#include <filesystem>
#include <string>

namespace dralvo::testing {

// Points `link` at `target` in one step, as udev renames a by-id link.
inline void Repoint(const std::filesystem::path& link, const std::string& target) {
  std::filesystem::path fresh = link;
  fresh += ".new";
  std::filesystem::remove(fresh);
  std::filesystem::create_symlink(target, fresh);
  std::filesystem::rename(fresh, link);
}

}  // namespace dralvo::testing
