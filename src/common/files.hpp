#pragma once
// Files at paths the user controls. Such a path may lead anywhere (a FIFO nobody writes, a
// device, an endless file), so these open nothing but regular files, never wait in open, and
// bound what they read.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace qmr {

// Owns one open file descriptor.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    ~FileDescriptor();
    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Closes now: a write error may show only here (network file systems), so it counts.
    Result<void> close();

  private:
    int fd_;
};

// The whole content of the regular file at `path` (links followed) when it holds at most
// `max_bytes`; nothing on any failure, and for anything but a regular file.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes);

// Creates a directory and its missing ancestors (mode 0777 less the creation mask); directories
// already there are fine.
Result<void> make_directories(const std::filesystem::path& path);

// Opens the regular file at `path` for writing, through links, without truncating it; `flags`
// may add O_CREAT (a dangling link then gets its file). It is opened for reading too where the
// user may, so that `overwrite` can put back what a failed write changed. Anything else is
// refused without being opened: a directory with EISDIR, any other kind of file with EINVAL (the
// kernel's own answer when a file must be regular). Errors are the system's text with
// " (os error N)".
Result<FileDescriptor> open_regular_file_for_writing(const std::filesystem::path& path,
                                                     int flags = 0);

// Replaces the content of the open file with `text` in place, then closes it. The file is never
// shorter than its old text until the new text is in it and on disk: the new text goes over the
// old from the start, followed by newlines up to the old length, and only then is the file cut.
// At every moment the file holds the old or the new text, with at most trailing newlines after
// it (a process killed amid one write keeps this for texts within a page, which the kernel
// copies in one piece); for a text that the file cannot take (a full disk, the file-size limit)
// it keeps the old one and the error is returned. So the texts must be ones whose readers pass
// over trailing newlines (JSON, key files).
Result<void> overwrite(FileDescriptor file, std::string_view text);

// Writes all of `text` to a fresh file and makes it durable (fsync), failing at once with EFBIG
// where the file-size limit would cut it short.
Result<void> write_durably(int fd, std::string_view text);

// Makes a change to the directory's entries (a rename into it) durable, where the file system
// can: the change has already taken effect, so this reports nothing.
void sync_directory(const std::filesystem::path& path);

}  // namespace qmr
