#include "recording/journal/key_file.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "recording/journal/journal_file.hpp"
#include "recording/journal/private_files.hpp"

namespace recording::journal {

namespace {

support::Error key_file_error(const std::string& reason) {
    return support::make_error("密钥文件无法使用：" + reason);
}

// Reads exactly key_size bytes from the start of `fd` into a wiped-on-exit buffer.
support::Result<MasterKey> read_key(int fd) {
    std::array<std::uint8_t, key_size> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t read =
            ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
            return key_file_error(read < 0 ? file_error_text(errno) : "长度不对");
        }
        got += static_cast<std::size_t>(read);
    }
    auto key = MasterKey::from_bytes(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

}  // namespace

KeyFile::KeyFile(std::filesystem::path path) : m_path(std::move(path)) {}

support::Result<std::optional<MasterKey>> KeyFile::find() const {
    const FileDescriptor fd(::open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<MasterKey>();
        return key_file_error(file_error_text(errno));
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return key_file_error(file_error_text(errno));
    if (!S_ISREG(status.st_mode)) return key_file_error("不是普通文件");
    if (status.st_uid != ::geteuid()) return key_file_error("属于其他用户");
    if (status.st_size != static_cast<off_t>(key_size)) return key_file_error("长度不对");
    // A key others could read is put back to the owner alone rather than refused: refusing
    // would leave every recording made with it unreadable.
    if ((status.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)
        return key_file_error(file_error_text(errno));
    auto key = read_key(fd.get());
    if (!key) return key.error();
    return std::optional<MasterKey>(std::move(key).value());
}

support::Result<MasterKey> KeyFile::load_or_create() {
    auto found = find();
    if (!found) return found.error();
    if (found.value()) return std::move(*found.value());
    auto key = MasterKey::generate();
    if (!key) return key.error();
    return load_or_keep(std::move(key).value());
}

support::Result<MasterKey> KeyFile::load_or_keep(MasterKey candidate) {
    auto found = find();
    if (!found) return found.error();
    if (found.value()) return std::move(*found.value());

    if (auto made = make_private_folders(m_path.parent_path()); !made)
        return key_file_error(made.error_text());

    // Written in full under a temporary name, then linked into place: the name never shows
    // a half-written key, and a second process racing this one finds the first one's key.
    std::string temporary = m_path.string() + ".XXXXXX";
    const FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return key_file_error(file_error_text(errno));
    const auto bytes = candidate.bytes();
    auto written = write_all(fd.get(), bytes.data(), bytes.size());
    if (written && ::fsync(fd.get()) != 0) written = support::make_error(file_error_text(errno));
    if (!written) {
        ::unlink(temporary.c_str());
        return key_file_error(written.error_text());
    }
    const int linked = ::link(temporary.c_str(), m_path.c_str());
    const int link_error = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) {
        if (link_error != EEXIST) return key_file_error(file_error_text(link_error));
        auto theirs = find();
        if (!theirs) return theirs.error();
        if (!theirs.value()) return key_file_error(file_error_text(ENOENT));
        return std::move(*theirs.value());
    }
    sync_parent_folder(m_path);
    return candidate;
}

PreferredKeyStore::PreferredKeyStore(std::unique_ptr<KeyPlace> place, KeyFile fallback)
    : m_place(std::move(place)), m_fallback(std::move(fallback)) {}

support::Result<MasterKey> PreferredKeyStore::load_or_create() {
    auto kept = m_place->find();
    if (!kept) return m_fallback.load_or_create();
    if (kept.value()) return std::move(*kept.value());
    // The place answers but keeps no key: a key file from a desktop without one goes on
    // being used, so the recordings it sealed stay readable.
    auto from_file = m_fallback.find();
    if (from_file && from_file.value()) return std::move(*from_file.value());
    auto key = MasterKey::generate();
    if (!key) return key.error();
    if (m_place->keep(key.value())) return key;
    return m_fallback.load_or_keep(std::move(key).value());
}

}  // namespace recording::journal
