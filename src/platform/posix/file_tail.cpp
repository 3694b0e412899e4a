/*
 * Reads at most the last limit bytes of a regular file, without following a link at the name and
 * without blocking on a FIFO. The size comes from fstat on the opened descriptor. pread fills the
 * buffer from the computed offset, so the file position is never used.
 */
#include "platform/file_tail.h"

#include "platform/owned_handle.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::platform {

OsResult<FileTail> read_regular_file_tail(const std::filesystem::path& path, std::size_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return os_fail_last();
    auto file = OwnedHandle::adopt(fd);
    if (!file)
        return std::unexpected(file.error());
    struct stat st { };
    if (::fstat(file->native(), &st) != 0)
        return os_fail_last();
    if (!S_ISREG(st.st_mode))
        return os_fail(EINVAL);
    const auto size = static_cast<std::size_t>(st.st_size);
    // e.g. size 1000 and limit 300 start at offset 700 and read 300 bytes with whole false; size
    // 200 starts at 0 and reads everything with whole true.
    const std::size_t start = size > limit ? size - limit : 0;
    FileTail tail { .bytes = std::string(size - start, '\0'), .whole = start == 0 };
    std::size_t filled = 0;
    // pread may return fewer bytes than asked for, so the loop carries on from the next offset.
    while (filled < tail.bytes.size()) {
        const auto got = ::pread(
            file->native(), tail.bytes.data() + filled, tail.bytes.size() - filled, static_cast<off_t>(start + filled));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return os_fail_last();
        }
        if (got == 0)
            break; // the file shrank meanwhile
        filled += static_cast<std::size_t>(got);
    }
    // If the file shrank during the read, the tail is cut to the bytes actually read.
    tail.bytes.resize(filled);
    return tail;
}

} // namespace kivo::platform
