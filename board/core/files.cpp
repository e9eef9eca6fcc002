/*
 * Reads whole regular files under a size limit, and replaces output files by a rename, so that the
 * path holds either the old content or the complete new one. Bytes for an OutputFile pass through
 * a stdio stream whose callbacks use its descriptor and keep the first write error, which commit()
 * turns into a message. The order is open(), writes to stream(), then commit() or discard(); after
 * a commit(), failed or not, the stream is gone. FileLock stands apart: it holds an flock() and
 * checks that the locked file is still the one at the name.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace vb {
namespace {

std::string sys_error(int e) { return std::strerror(e); }

// Below 1048576 the exact count is given, from there on one decimal: 1048575 gives "1048575
// bytes", 1572864 gives "1.5 MB".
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

// One body for both read_file() overloads. The checks use fstat() on the open descriptor, so they
// hold for the very file that is read, even if the path is renamed meanwhile. A failed check
// leaves `out` as it was; a read error empties it.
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
  // A file of exactly `limit` bytes passes. read_raw_loads() looks for the words "more than" in
  // this message, so the two must change together.
  if (std::uint64_t(st.st_size) > limit) {
    why = "it is " + size_text(std::uint64_t(st.st_size)) + ", more than the " + size_text(limit) +
          " such a file may have";
    ::close(fd);
    return false;
  }
  // The size seen by fstat() fixes how much is read: bytes appended later are not taken. One
  // read() may return less than asked, hence the loop.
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
  // Cuts off the unfilled tail: a file of 100 bytes that shrinks to 60 during the read gives 60.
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
  // "out/trace.bin" gives "out/" and "/trace.bin" gives "/". A bare "trace.bin" gives "", because
  // npos + 1 wraps to 0, and the current folder is checked instead.
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  if (dir.empty()) dir = ".";
  // OutputFile::open() knows this answer by its first words, "its folder"; keep them in step.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "its folder does not exist; create it first";
  return {};
}

bool OutputFile::open(const std::string& path, std::string& error, const std::string& what) {
  // The object can be opened again: a file still open from before is dropped, not committed.
  discard();
  what_ = what.empty() ? "" : what + " ";
  std::string problem = output_problem(path);
  // A missing folder is reported below, naming the file that could not be made.
  if (!problem.empty() && problem.rfind("its folder", 0) != 0) {
    error = "cannot write " + what_ + quoted_path(path) + ": " + problem;
    return false;
  }
  // A name of this process's own: another board (or another file of this
  // one) writing the same path at the same time keeps to its own file.
  static std::atomic<unsigned> serial{0};
  std::string tmp;
  int fd = -1;
  // O_EXCL makes sure the file is new. Only a name already in use is worth the next serial
  // ("x.tmp.42.1", then "x.tmp.42.2"); any other error ends the loop with errno kept for the
  // message.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++serial);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = "cannot create " + what_ + quoted_path(path) + ": " + sys_error(errno) +
            "; check that the folder exists and is writable";
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
  write_errno_ = 0;
  // The callbacks find the descriptor through `this`, so the object must stay at its address while
  // the stream is open; the deleted copy operations see to that. From here on fclose() closes the
  // descriptor, by way of sink_close().
  f_ = ::fopencookie(this, "wb", {nullptr, sink_write, sink_seek, sink_close});
  if (!f_) {
    error = "cannot create " + what_ + quoted_path(tmp) + ": " + sys_error(errno);
    ::close(fd);
    fd_ = -1;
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
  // Cleared so that a leftover errno is not reported as the cause. If only the stream's error flag
  // is set, errno may stay 0 and the message falls back to EIO.
  errno = 0;
  bool ok = std::fflush(f_) == 0 && !std::ferror(f_);
  int e = errno;
  if (std::fclose(f_) != 0 && ok) {
    ok = false;
    e = errno;
  }
  // Cleared on failure too: fclose() ends the stream whatever it returns, and the destructor's
  // discard() must not close it a second time. That is why each failure below removes the
  // temporary file itself.
  f_ = nullptr;
  if (write_errno_) e = write_errno_;  // the cause, not the stream's later "error"
  if (!ok) {
    error = "cannot write " + what_ + quoted_path(path_) + ": " + sys_error(e ? e : EIO) +
            "; nothing was saved" +
            (::access(path_.c_str(), F_OK) == 0 ? " (the old file is kept)" : "");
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

// The flush comes first, or buffered bytes would land in the file after the cut. ftruncate() does
// not move the file position, so the seek is needed: without it, cutting 100 bytes to 40 and
// writing on would leave a gap of zeros from 40 to 100.
bool OutputFile::truncate(std::uint64_t size) {
  if (!f_ || std::fflush(f_) != 0) return false;
  if (::ftruncate(fd_, off_t(size)) != 0) {
    if (!write_errno_) write_errno_ = errno;
    return false;
  }
  return ::fseeko(f_, off_t(size), SEEK_SET) == 0;
}

// Takes all `n` bytes or reports failure, going on after short writes and signals. Only the first
// error is kept, since later ones may be mere consequences.
ssize_t OutputFile::sink_write(void* self, const char* buf, std::size_t n) {
  auto* o = static_cast<OutputFile*>(self);
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(o->fd_, buf + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (!o->write_errno_) o->write_errno_ = w < 0 ? errno : EIO;
      return 0;  // the stream sets its error flag
    }
    done += std::size_t(w);
  }
  return ssize_t(n);
}

int OutputFile::sink_seek(void* self, off64_t* off, int whence) {
  auto* o = static_cast<OutputFile*>(self);
  off64_t r = ::lseek64(o->fd_, *off, whence);
  if (r < 0) return -1;
  *off = r;
  return 0;
}

int OutputFile::sink_close(void* self) {
  auto* o = static_cast<OutputFile*>(self);
  int r = ::close(o->fd_);
  if (r != 0 && !o->write_errno_) o->write_errno_ = errno;
  o->fd_ = -1;
  return r;
}

bool FileLock::acquire(const std::string& path, std::string& why) {
  // flock() belongs to the open file, not the process: without this, claiming the same path again
  // would collide with the object's own lock.
  release();
  const std::string lp = path + ".lock";
  // The holder removes the lock file as it lets go: a file opened just then
  // is no longer the one at the name, and is tried again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = ::open(lp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
      why = "cannot create its lock file " + quoted_path(lp) + ": " + sys_error(errno);
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved before pread() and close(), which may change errno.
      int e = errno;
      char owner[200] = {};
      ssize_t n = ::pread(fd, owner, sizeof owner - 1, 0);
      ::close(fd);
      if (e != EWOULDBLOCK) {
        why = "cannot lock " + quoted_path(lp) + ": " + sys_error(e);
        return false;
      }
      std::string who = n > 0 ? std::string(owner, std::size_t(n)) : std::string();
      while (!who.empty() && (who.back() == '\n' || who.back() == '\r')) who.pop_back();
      why = "another board uses it (" +
            (who.empty() ? std::string("its process is unknown") : who) + ")";
      return false;
    }
    struct stat held, named;
    // The lock is on the inode, not the name. If the last holder unlinked the file between open()
    // and flock(), another process could create and lock a new one, and both would think they hold
    // the path.
    if (::fstat(fd, &held) != 0 || ::stat(lp.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    char buf[200];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char when[40];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
    int len = std::snprintf(buf, sizeof buf, "vboard pid %d, since %s\n", int(::getpid()), when);
    // Emptied first, because a process that died leaves its lock file behind and a longer old
    // description would show after the new one.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, buf, std::size_t(len), 0) != len) {
      // The description is for the message only; the lock holds without it.
    }
    fd_ = fd;
    lock_path_ = lp;
    return true;
  }
  why = "its lock file " + quoted_path(lp) + " keeps being replaced";
  return false;
}

// The name goes while the lock is still held. After a close() first, another process could lock
// this file and then have its name removed from under it.
void FileLock::release() {
  if (fd_ < 0) return;
  ::unlink(lock_path_.c_str());
  ::close(fd_);
  fd_ = -1;
  lock_path_.clear();
}

// On failure the old content of `path` stays, as only the rename in commit() replaces it.
bool write_file(const std::string& path, std::string_view bytes, std::string& error,
                const std::string& what) {
  OutputFile f;
  if (!f.open(path, error, what)) return false;
  // A short write leaves the stream's error flag for commit() to report.
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f.stream());
  return f.commit(error);
}

}  // namespace vb
