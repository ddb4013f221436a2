/*
 * Small POSIX helpers used by the journal code: an owning descriptor that closes on reset,
 * destruction or move-assignment, folder creation with mode 0700, a write loop that survives short
 * writes and EINTR, a best-effort fsync of a parent folder, and error text that names the path.
 */
#include "recording/journal/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "recording/journal/journal_file.hpp"

namespace recording::journal {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // The self-check stops a self-move from closing the descriptor and then taking back -1.
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void FileDescriptor::reset() {
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
}

support::Status make_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        // EEXIST is accepted for every component, so folders that already exist keep whatever mode
        // they have; only newly made ones get 0700.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return path_error(partial, errno);
    }
    return support::Status::success();
}

void sync_parent_folder(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    const FileDescriptor folder(
        ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Failing to open or sync the folder is silently ignored; the caller is never told.
    if (folder.get() >= 0) ::fsync(folder.get());
}

support::Status write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return support::make_error(file_error_text(errno));
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return support::Status::success();
}

support::Error path_error(const std::filesystem::path& path, int error_number) {
    return support::make_error(path.string() + ": " + file_error_text(error_number));
}

}  // namespace recording::journal
