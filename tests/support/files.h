// Files for tests of what is written to disk: a folder of their own, gone afterwards, and
// a file's whole content to compare.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace dralvo::testing {

// A new folder in the system's temporary folder, named `<prefix>-XXXXXX`, removed with all
// it holds, even where a test took away its write permission.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A folder in which this user may not create a file (EACCES): `inside` made read-only, or,
// for root, whom modes do not stop, /sys where sysfs refuses new files. Nothing where no
// such folder is to be had (root in a chroot without sysfs, a read-only /sys).
inline std::optional<std::string> FolderRefusingNewFiles(const std::string& inside) {
  namespace fs = std::filesystem;
  const std::string locked = inside + "/locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  for (const std::string& dir : {locked, std::string("/sys")}) {
    const std::string probe = dir + "/.dralvo-probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      continue;
    }
    if (errno == EACCES) return dir;
  }
  return std::nullopt;
}

// The whole of the file at `path`, byte for byte; empty where it cannot be read.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace dralvo::testing
