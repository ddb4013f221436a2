#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "support/result.hpp"

namespace recording::journal {

// Owns a file descriptor. Move-only.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return m_fd; }
    void reset();

private:
    int m_fd;
};

// Makes `folder` and its missing parents, each new one with mode 0700.
support::Status make_private_folders(const std::filesystem::path& folder);

// Makes a new file's name durable, not only its contents.
void sync_parent_folder(const std::filesystem::path& path);

// Writes all of `size` bytes, going on after short writes and interruptions.
support::Status write_all(int fd, const void* data, std::size_t size);

// "<path>: <the system's text>".
support::Error path_error(const std::filesystem::path& path, int error_number);

}  // namespace recording::journal
