// Opening a file that a caller names: only regular files are read (a FIFO would block the call
// until some writer appears, a device may never end), and a path holding a NUL character is
// refused instead of being cut short at it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel_common {

class InputFile {
  public:
    enum class Status {
        ok,
        embedded_nul,  // the path holds a NUL character; nothing was opened
        cannot_open,   // missing, no permission, ...
        directory,
        not_regular,  // a FIFO, device or socket
    };

    // Opens without blocking (a FIFO is refused, not waited on) and keeps the file open only
    // when it is a regular file.
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    Status status() const { return status_; }
    // Throws unless the file opened: std::invalid_argument "<who>: embedded null byte in path",
    // else std::runtime_error "<who>: cannot read <path>" (a directory), "<who>: not a regular
    // file: <path>" or "<who>: cannot open <path>".
    void require_open(const char* who, const std::string& path) const;
    // Size in bytes at the time of opening.
    uint64_t size() const { return size_; }
    // Reads up to n bytes from the current position and returns how many arrived: fewer than n
    // only at the end of the file or after a read error (then failed() is true).
    std::size_t read(void* dst, std::size_t n);
    bool failed() const { return failed_; }
    // The open descriptor (for mapping the file), -1 unless open; owned by this object.
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    Status status_ = Status::cannot_open;
    uint64_t size_ = 0;
    bool failed_ = false;
};

}  // namespace ostrel_common
