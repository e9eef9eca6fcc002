// Files the board reads and writes, checked before they are touched: what is
// read must be a regular file of sane size and is taken in one call; what is
// written goes to a temporary file of its own beside `path` (`path`.tmp.PID.N,
// so that two writers never share one) and is renamed over `path` only when
// complete, and never over a folder or a special file (a device, FIFO or
// socket). Errors carry the system's own words for the cause ("No space
// left on device").
#pragma once

#include <cstdint>
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vb {

// Size limits of what the board reads.
constexpr std::size_t kMaxImageFile = 64u << 20;    // a firmware ELF, debug information included
constexpr std::size_t kMaxAssetFile = 64u << 20;    // a picture or sound (RAM is 8 MB)
constexpr std::size_t kMaxTextFile = 16u << 20;     // an asset map or a scenario script
constexpr std::size_t kMaxPictureFile = 64u << 20;  // a PNG a script compares against
constexpr std::size_t kMaxSoundFile = 256u << 20;   // a WAV for the microphone

// Reads the whole of `path` into `out`. On failure returns false with the
// reason in `why` ("it is a folder, not a file", "No such file or
// directory", ...), without the path: the caller names the file.
bool read_file(const std::string& path, std::size_t limit, std::vector<std::uint8_t>& out,
               std::string& why);
bool read_file(const std::string& path, std::size_t limit, std::string& out, std::string& why);

// Why `path` cannot be written as an output ("" if it can): it names a
// folder or a special file, or its folder does not exist.
std::string output_problem(const std::string& path);

// An output file written in place of `path` once complete. Destroyed
// without commit(), it leaves nothing behind.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { discard(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file. `what` ("the trace") goes into the messages.
  bool open(const std::string& path, std::string& error, const std::string& what = "");
  std::FILE* stream() const { return f_; }
  bool is_open() const { return f_ != nullptr; }
  const std::string& path() const { return path_; }
  const std::string& temp_path() const { return tmp_; }
  // Flushes and closes the file and renames it to `path`; on any failure the
  // temporary file is removed and the reason is in `error`.
  bool commit(std::string& error);
  // Closes and removes the temporary file.
  void discard();
  // Cuts the file back to its first `size` bytes; writing goes on there.
  bool truncate(std::uint64_t size);

 private:
  // The stream writes through these, which keep the first write error: the
  // C library keeps only a flag, and errno is gone by commit().
  static ssize_t sink_write(void* self, const char* buf, std::size_t n);
  static int sink_seek(void* self, off64_t* off, int whence);
  static int sink_close(void* self);

  std::string path_, tmp_, what_;
  std::FILE* f_ = nullptr;
  int fd_ = -1;
  int write_errno_ = 0;
};

// An exclusive claim on `path` among the processes of this machine, held
// while the object lives: flock() on `path`.lock, which also holds the
// owner's description for the message the next claimant gets. The lock file
// goes with the lock; a process that dies releases its lock with it.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // False with the reason in `why` (without the path): another process
  // holds it ("held by pid 1234 since ..."), or the lock file cannot be made.
  bool acquire(const std::string& path, std::string& why);
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string lock_path_;
};

// `bytes` as the whole of `path`, through an OutputFile.
bool write_file(const std::string& path, std::string_view bytes, std::string& error,
                const std::string& what = "");

}  // namespace vb
