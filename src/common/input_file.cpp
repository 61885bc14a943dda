/*
 * The constructor does all the checking once: it opens the path, inspects the descriptor with
 * fstat and keeps either an open descriptor with its size or a status that require_open turns into
 * an exception. Each read then continues from the descriptor's own offset.
 */
#include "common/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ostrel_common {

InputFile::InputFile(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        status_ = Status::embedded_nul;
        return;
    }
    int fd;
    do {
        // O_NOCTTY keeps a terminal named by path from becoming the controlling terminal before
        // the type check refuses it.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    // status_ keeps its initial cannot_open on this return and on the fstat failure below.
    if (fd < 0) return;
    struct stat st;
    // Asking the descriptor, not the path, ties type and size to the very file that is read later.
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        status_ = S_ISDIR(st.st_mode) ? Status::directory : Status::not_regular;
        ::close(fd);
        return;
    }
    // Reads of a regular file block as usual; the flag only kept the open from waiting.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Set only after the checks pass, so the destructor does not close a descriptor already closed
    // above.
    fd_ = fd;
    size_ = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
    status_ = Status::ok;
}

void InputFile::require_open(const char* who, const std::string& path) const {
    const std::string prefix = std::string(who) + ": ";
    switch (status_) {
        case Status::ok:
            return;
        case Status::embedded_nul:
            throw std::invalid_argument(prefix + "embedded null byte in path");
        case Status::directory:
            throw std::runtime_error(prefix + "cannot read " + path);
        case Status::not_regular:
            throw std::runtime_error(prefix + "not a regular file: " + path);
        default:
            throw std::runtime_error(prefix + "cannot open " + path);
    }
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::read(void* dst, std::size_t n) {
    if (fd_ < 0) return 0;
    auto* out = static_cast<char*>(dst);
    std::size_t done = 0;
    while (done < n) {
        // One read call moves at most about 2 GiB on Linux.
        const std::size_t ask = std::min<std::size_t>(n - done, std::size_t{1} << 30);
        const ssize_t got = ::read(fd_, out + done, ask);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failed_ = true;
        // Zero is the end of the file; bytes gathered before an error still count.
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace ostrel_common
