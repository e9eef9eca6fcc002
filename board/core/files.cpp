#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vb {
namespace {

std::string sys_error(int e) { return std::strerror(e); }

std::string size_text(std::uint64_t n) {
  char b[32];
  if (n >= (1u << 20))
    std::snprintf(b, sizeof b, "%.1f MB", double(n) / double(1u << 20));
  else
    std::snprintf(b, sizeof b, "%llu bytes", (unsigned long long)n);
  return b;
}

const char* kind_of(mode_t m) {
  if (S_ISDIR(m)) return "it is a folder, not a file";
  if (S_ISFIFO(m)) return "it is a FIFO, not a regular file";
  if (S_ISSOCK(m)) return "it is a socket, not a regular file";
  if (S_ISCHR(m) || S_ISBLK(m)) return "it is a device, not a regular file";
  return "it is not a regular file";
}

template <class Buffer>
bool read_into(const std::string& path, std::size_t limit, Buffer& out, std::string& why) {
  // Non-blocking, so that opening a FIFO returns at once and is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    why = sys_error(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    why = sys_error(errno);
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = kind_of(st.st_mode);
    ::close(fd);
    return false;
  }
  if (std::uint64_t(st.st_size) > limit) {
    why = "it is " + size_text(std::uint64_t(st.st_size)) + ", more than the " + size_text(limit) +
          " such a file may have";
    ::close(fd);
    return false;
  }
  out.resize(std::size_t(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(out.data()) + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = sys_error(errno);
      ::close(fd);
      out.clear();
      return false;
    }
    if (n == 0) break;  // it shrank meanwhile: what is there
    got += std::size_t(n);
  }
  out.resize(got);
  ::close(fd);
  return true;
}

std::string quoted_path(const std::string& p) { return "'" + p + "'"; }

}  // namespace

bool read_file(const std::string& path, std::size_t limit, std::vector<std::uint8_t>& out,
               std::string& why) {
  return read_into(path, limit, out, why);
}

bool read_file(const std::string& path, std::size_t limit, std::string& out, std::string& why) {
  return read_into(path, limit, out, why);
}

std::string output_problem(const std::string& path) {
  if (path.empty()) return "no file name given";
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::string(kind_of(st.st_mode)) + "; give a file name";
    return {};
  }
  if (path.back() == '/') return "it names a folder; give a file name";
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  if (dir.empty()) dir = ".";
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "its folder does not exist; create it first";
  return {};
}

bool OutputFile::open(const std::string& path, std::string& error, const std::string& what) {
  discard();
  what_ = what.empty() ? "" : what + " ";
  std::string problem = output_problem(path);
  // A missing folder is reported below, naming the file that could not be made.
  if (!problem.empty() && problem.rfind("its folder", 0) != 0) {
    error = "cannot write " + what_ + quoted_path(path) + ": " + problem;
    return false;
  }
  std::string tmp = path + ".tmp";
  int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    error = "cannot create " + what_ + quoted_path(tmp) + ": " + sys_error(errno) +
            "; check that the folder exists and is writable";
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Something else lies under the temporary name; it is not ours to remove.
    ::close(fd);
    error = "cannot create " + what_ + quoted_path(tmp) + ": it exists and is not a regular file";
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  f_ = ::fdopen(fd, "wb");
  if (!f_) {
    error = "cannot create " + what_ + quoted_path(tmp) + ": " + sys_error(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  path_ = path;
  tmp_ = tmp;
  return true;
}

bool OutputFile::commit(std::string& error) {
  if (!f_) {
    error = "no file is open";
    return false;
  }
  errno = 0;
  bool ok = std::fflush(f_) == 0 && !std::ferror(f_);
  int e = errno;
  if (std::fclose(f_) != 0 && ok) {
    ok = false;
    e = errno;
  }
  f_ = nullptr;
  if (!ok) {
    error = "cannot write " + what_ + quoted_path(tmp_) + ": " + sys_error(e ? e : EIO) +
            "; nothing was saved";
    ::unlink(tmp_.c_str());
    return false;
  }
  // The target may have become a folder or a device meanwhile: never replace one.
  std::string problem = output_problem(path_);
  if (!problem.empty()) {
    error = "cannot write " + what_ + quoted_path(path_) + ": " + problem + "; nothing was saved";
    ::unlink(tmp_.c_str());
    return false;
  }
  if (std::rename(tmp_.c_str(), path_.c_str()) != 0) {
    error = "cannot put " + what_ + quoted_path(tmp_) + " in place of " + quoted_path(path_) +
            ": " + sys_error(errno) + "; nothing was saved";
    ::unlink(tmp_.c_str());
    return false;
  }
  return true;
}

void OutputFile::discard() {
  if (!f_) return;
  std::fclose(f_);
  f_ = nullptr;
  ::unlink(tmp_.c_str());
}

bool write_file(const std::string& path, std::string_view bytes, std::string& error,
                const std::string& what) {
  OutputFile f;
  if (!f.open(path, error, what)) return false;
  // A short write leaves the stream's error flag for commit() to report.
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f.stream());
  return f.commit(error);
}

}  // namespace vb
